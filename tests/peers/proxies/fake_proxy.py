#!/usr/bin/python3
"""A forwarding HTTP proxy for tunnel tests, with answers real proxies do
not give on demand. Usage: fake_proxy.py MODE USER PASSWORD; it prints the
port it listens on (127.0.0.1) and serves until killed.

Modes:
  basic401, basic407  Basic authentication answered with 401 or 407
  digest              Digest qop auth, MD5-sess, with opaque; every response
                      is checked with an independent hashlib computation
  authint-basic       offers Digest with qop auth-int only, then Basic
  bad502              forwards, but answers the 4th request with 502
  http10              forwards, answers as HTTP/1.0 without a Connection
                      line and closes each connection after its answer
  ntlm-hostile        NTLM: a negotiate is answered with a challenge token
                      whose target-name offset points far outside it
  ktl920              forwards without authentication, announcing each side
                      to the other as version 920 (User-Agent and Server)
  late-basic407, late-digest
                      as ktl920, but only the first request passes without
                      authentication; later ones need it as in basic407 or
                      digest. The request forwarded right after a LOGIN is
                      logged to stderr as "after login: resent data" (or
                      "resent escape") when its body is that of the last
                      challenged request (data queued meanwhile may follow
                      it, after a separator), else as "after login: other"
  later-basic407      as late-basic407, but requests pass without
                      authentication until the first data request of 512
                      bytes or more: that one and all later ones need it (a
                      proxy that starts asking in mid-session)
  stale-basic407      as basic407, but the third data request that carries
                      good credentials is answered with 407 all the same,
                      as when the proxy's credential cache expires in
                      mid-session ("challenged data" on stderr); a later
                      request whose body is that request's (data queued
                      meanwhile may follow it, after a separator) is
                      logged as "challenged data sent again"
"""
import base64
import hashlib
import http.client
import http.server
import socketserver
import struct
import sys
import threading

MODE, USER, PASSWORD = sys.argv[1], sys.argv[2], sys.argv[3]
LATER = MODE.startswith("later-")
LATE = MODE.startswith("late-") or LATER
STALE = MODE.startswith("stale-")
AUTH = MODE.split("-", 1)[1] if LATE or STALE else MODE
AS920 = MODE == "ktl920" or LATE
LOGIN_RECORD = b"\xd7LOGIN\x00"
challenged_body = None
after_login = False
REALM = "zelvo"
NONCE = "3f1c9a0b7d2e"
OPAQUE = "5ccc069c403ebaf9f0171e9517f40e41"
counter_lock = threading.Lock()
requests_seen = 0
data_passed = 0
stale_body = None
stale_resent = False
asking = False


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest_ok(value):
    if not value.startswith("Digest "):
        return False
    params = {}
    for part in value[7:].split(","):
        if "=" not in part:
            continue
        k, v = part.split("=", 1)
        params[k.strip()] = v.strip().strip('"')
    if params.get("opaque") != OPAQUE or params.get("algorithm") != "MD5-sess":
        return False
    ha1 = md5("%s:%s:%s" % (md5("%s:%s:%s" % (USER, REALM, PASSWORD)), params["nonce"],
                            params["cnonce"]))
    ha2 = md5("POST:%s" % params["uri"])
    want = md5("%s:%s:%s:%s:%s:%s" % (ha1, params["nonce"], params["nc"], params["cnonce"],
                                      params["qop"], ha2))
    return params["response"] == want and params["username"] == USER


def basic_ok(value):
    want = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
    return value == want


def ntlm_challenge():
    m = bytearray(48)
    m[0:8] = b"NTLMSSP\x00"
    struct.pack_into("<I", m, 8, 2)
    struct.pack_into("<HHI", m, 12, 8, 8, 0x7FFFFFF0)
    m[24:32] = bytes(range(1, 9))
    return base64.b64encode(bytes(m)).decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    upstream = None

    def log_message(self, *args):
        pass

    def reply(self, code, headers, body=b"", version=None):
        if version:
            self.wfile.write(("%s %d X\r\n" % (version, code)).encode())
        else:
            self.send_response_only(code)
        for k, v in headers:
            self.send_header(k, v) if not version else self.wfile.write(
                ("%s: %s\r\n" % (k, v)).encode())
        if version:
            self.wfile.write(b"\r\n")
        else:
            self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def challenge(self):
        body = b"denied"
        code = 401 if AUTH == "basic401" else 407
        name = "WWW-Authenticate" if code == 401 else "Proxy-Authenticate"
        lines = []
        if AUTH in ("basic401", "basic407"):
            lines = [(name, 'Basic realm="%s"' % REALM)]
        elif AUTH == "digest":
            lines = [(name, 'Digest realm="%s", nonce="%s", opaque="%s", qop="auth", '
                            'algorithm="MD5-sess"' % (REALM, NONCE, OPAQUE))]
        elif MODE == "authint-basic":
            lines = [(name, 'Digest realm="%s", nonce="%s", qop="auth-int", '
                            'algorithm="MD5-sess"' % (REALM, NONCE)),
                     (name, 'Basic realm="%s"' % REALM)]
        # Proxies name the challenge Proxy-Authenticate; the client reads that.
        lines = [("Proxy-Authenticate", v) for _, v in lines]
        self.reply(code, lines + [("Content-Length", str(len(body)))], body)

    def do_POST(self):
        global requests_seen, challenged_body, after_login, data_passed, stale_body, stale_resent
        global asking
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        auth = self.headers.get("Proxy-Authorization", "")
        with counter_lock:
            requests_seen += 1
            seen = requests_seen
        if MODE == "ntlm-hostile":
            if auth.startswith("NTLM "):
                self.reply(407, [("Proxy-Authenticate", "NTLM " + ntlm_challenge()),
                                 ("Content-Length", "0")])
            else:
                self.reply(407, [("Proxy-Authenticate", "NTLM"), ("Content-Length", "0")])
            return
        free = LATE and seen == 1
        if LATER:
            with counter_lock:
                asking = asking or (body[:1] == b"\xd6" and len(body) >= 512)
                free = not asking
        if not free and (AUTH in ("basic401", "basic407", "authint-basic") and not basic_ok(auth)
                         or AUTH == "digest" and not digest_ok(auth)):
            with counter_lock:
                challenged_body = body
            return self.challenge()
        if STALE:
            with counter_lock:
                stale_now = False
                if body[:1] == b"\xd6" and stale_body is None:
                    data_passed += 1
                    stale_now = data_passed == 3
                    if stale_now:
                        stale_body = body
                        sys.stderr.write("challenged data\n")
                elif stale_body is not None and not stale_resent and (
                        body == stale_body or body.startswith(stale_body + b"\r\n\r\n")):
                    stale_resent = True
                    sys.stderr.write("challenged data sent again\n")
                sys.stderr.flush()
            if stale_now:
                return self.challenge()
        if LATE:
            with counter_lock:
                if body == LOGIN_RECORD:
                    after_login = True
                elif after_login:
                    after_login = False
                    kind = "data" if body[:1] == b"\xd6" else "escape"
                    resent = body == challenged_body or (
                        kind == "data" and body.startswith(challenged_body + b"\r\n\r\n"))
                    what = ("resent " + kind) if resent else "other"
                    sys.stderr.write("after login: %s\n" % what)
                    sys.stderr.flush()
        if MODE == "bad502" and seen == 4:
            self.reply(502, [("Content-Length", "3")], b"bad")
            return
        if self.upstream is None:
            target = self.path.split("/")[2]
            host, port = target.split(":")
            self.upstream = http.client.HTTPConnection(host, int(port), timeout=600)
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("proxy-authorization", "proxy-connection")}
        if AS920 and "User-Agent" in headers:
            headers["User-Agent"] = "KTL920"
        path = "/" + self.path.split("/", 3)[3]
        self.upstream.request("POST", path, body=body, headers=headers)
        resp = self.upstream.getresponse()
        data = resp.read()
        out = [(k, v) for k, v in resp.getheaders()
               if k.lower() not in ("connection", "proxy-connection", "content-length")]
        if AS920:
            out = [(k, "KTL920" if k.lower() == "server" else v) for k, v in out]
        out.append(("Content-Length", str(len(data))))
        if MODE == "http10":
            self.reply(resp.status, out, data, version="HTTP/1.0")
            self.close_connection = True
            return
        self.reply(resp.status, out, data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
