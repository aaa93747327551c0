#!/usr/bin/python3
"""HTTPS fake of the portal for the REST client's tests.

Usage: portal_fake.py CERT_DIR
Serves on 127.0.0.1 only, one HTTPS server per certificate of CERT_DIR (good,
wrongname, selfsigned, unknownca) and one plain HTTP server, each on a free
port, with HTTP/1.1 keep-alive. Prints one line "PORTS name=port ..." and
runs until its standard input closes.
"""
import base64
import email.utils
import hashlib
import hmac
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORTS = {}
LIMIT = 1024 * 1024
LOCK = threading.Lock()
HITS = {}      # path -> number of requests
REFUSED_HIDS = set()  # hardware ids refused as another device's
LAST = {}      # path -> {"method", "query", "headers", "body", ...} of the last request

# The portal's copy of the signing tables: key code -> (offset, length),
# hash code -> digest.
KEY_TABLE = {11: (2, 16), 17: (3, 20), 23: (4, 16), 29: (5, 24), 31: (6, 18),
             37: (7, 22), 41: (8, 16), 43: (9, 20), 47: (10, 16), 53: (2, 32)}
HASH_TABLE = {10: hashlib.sha1, 21: hashlib.sha256, 32: hashlib.sha384, 43: hashlib.sha512,
              54: hashlib.sha256, 65: hashlib.sha512, 76: hashlib.sha384, 87: hashlib.sha256,
              98: hashlib.sha1, 99: hashlib.sha256}

ENROLLMENT_KEY = "K&Y=1"
DEVICE_KEY = "11ABCDEFGHIJKLMNOPrest10"
USER, PASSWORD = "us&er=", "p&ss=w ord"
API_KEY = "api key&1"
FORGED = 'x\n[fake] line "q"'  # a line feed, a line of its own, a quote


def expected_signature(spec, date, body):
    offset, length = KEY_TABLE[int(spec[:2])]
    digest = HASH_TABLE[int(spec[-2:])]
    key = spec[offset:offset + length].encode()
    message = key + (spec[:offset] + spec[offset + length:]).encode() + date.encode() + body
    return hmac.new(key, message, digest).hexdigest()


def cloud_info(port):
    base = "https://127.0.0.1:%d" % port
    api = {"web-authenticate": base + "/wa", "web-authorize": base + "/authorize/viatoken",
           "web-header-prefix": "Bearer ", "web-logout": base + "/logout",
           "web-renew": base + "/renew", "web-verify": base + "/verify",
           "device-get-public-ip": base + "/ip", "device-get-time": base + "/time",
           "v4": {"device-enroll-with-hid": base + "/enroll", "device-re-enroll": base + "/re-enroll",
                  "device-access": base + "/getAccess", "device-validate-enrollment-key": base + "/validate",
                  "device-upgrade": base + "/upgrade", "device-renew": base + "/renew-token",
                  "device-logout": base + "/dlogout", "device-get-logging-endpoint": base + "/logging",
                  "device-get-cm-endpoint": base + "/cm/new", "device-configuration": base + "/conf",
                  "guest": {"get-cm-endpoint": base + "/cm/guest", "switch-account": base + "/v4/rpc/switch-user-account",
                            "get-current-user": base + "/v4/rpc/get-current-user"}}}
    return {"cm": ["cm1.example", "cm2.example"], "cs": ["cs1.example"],
            "auth": {"server": {"protocol": "https", "port": 8443, "hostname": ["h1", "h2"]},
                     "service": {"login": {"path": "auth/v9/in"}, "logout": {"path": "/auth/v9/out"},
                                 "checkSession": {"path": "/auth/v9/check"}}},
            "autz": {"server": {"protocol": "https", "port": "443", "hostname": ["z1"]},
                     "service": {"authorize": {"path": "/autz/v9/verify"}}},
            "apiconfig": api}


PERMISSIONS_REPLY = {"permissions": {"view": {"permission": "Allow", "error_code": 0},
                                     "control": {"permission": "Deny", "error_code": 4800}},
                     "config": {"access": {"confirm": "yes", "exceptComputerLocked": "Yes",
                                           "exceptNoUserLogged": True, "confirmViaEmail": "yes",
                                           "onlyComputerLocked": "no"},
                                "whitelisting": {"enabled": "yes", "applications": ["a", "b"]}}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def record(self, body=b""):
        path, _, query = self.path.partition("?")
        entry = {"method": self.command, "query": query,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body.decode("latin-1")}
        with LOCK:
            HITS[path] = HITS.get(path, 0) + 1
            LAST[path] = entry
        return path, urllib.parse.parse_qs(query, keep_blank_values=True, strict_parsing=False)

    def json_reply(self, doc, status=200, headers=()):
        self.reply(status, json.dumps(doc).encode(), [("Content-Type", "application/json")] + list(headers))

    def error_doc(self, status, code, name, retry_after=None, retry_meta=None):
        doc = {"error_code": code, "error_name": name}
        if retry_after is not None:
            doc["retry_after"] = retry_after
        if retry_meta is not None:
            doc["retry_meta"] = retry_meta
        self.json_reply(doc, status)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        path, query = self.record(body)
        headers = {k.lower(): v for k, v in self.headers.items()}
        if path == "/elsewhere/in":
            # Sends the form on to the same server under another host name.
            port = self.server.server_address[1]
            return self.reply(307, headers=[("Location", "https://127.0.0.1:%d/auth/v1/login" % port)])
        if path.endswith("/in") or path == "/auth/v1/login":
            form = urllib.parse.parse_qs(body.decode(), keep_blank_values=True, strict_parsing=True)
            if form != {"username": [USER], "password": [PASSWORD]}:
                return self.error_doc(401, 1205, "Bad credentials")
            now = time.time()
            cookie = "SESSIONID=sess-0123456789abcdef; Expires=%s; Path=/" % email.utils.formatdate(
                now + 3600, usegmt=True)
            if path == "/nodate/in":
                self.send_response_only(200)
            else:
                self.send_response_only(200)
                self.send_header("Date", email.utils.formatdate(now, usegmt=True))
            self.send_header("Set-Cookie", cookie)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")
        elif path == "/validate":
            form = urllib.parse.parse_qs(body.decode(), keep_blank_values=True, strict_parsing=True)
            if form == {"enrollmentKey": [ENROLLMENT_KEY]}:
                self.json_reply({})
            else:
                self.error_doc(400, 4301, "Enrollment key invalid")
        elif path in ("/enroll", "/re-enroll", "/getAccess", "/upgrade"):
            # The body is {"message":"<Base64 with \/>"} without a line feed.
            wrapper = json.loads(body)
            if list(wrapper) != ["message"] or body.endswith(b"\n") or \
                    ("/" in wrapper["message"] and b"\\/" not in body):
                return self.error_doc(400, 4000, "Bad body")
            LAST[path]["decoded"] = json.loads(base64.b64decode(wrapper["message"]))
            if path != "/upgrade":
                # The access request names no key: the portal knows the device's.
                spec = headers.get("x-zelvo-enroll", DEVICE_KEY)
                wanted = expected_signature(spec, headers.get("x-zelvo-date", ""), body)
                if not hmac.compare_digest(wanted, headers.get("x-zelvo-signature", "")):
                    return self.error_doc(400, 4701, "Signature hash invalid")
            if path == "/getAccess":
                self.json_reply({"token": "device-token-0123456789", "ttl": 7200})
            elif path == "/upgrade":
                decoded = LAST[path]["decoded"]
                if decoded.get("username") != USER or decoded.get("password") != PASSWORD:
                    return self.error_doc(401, 1205, "Bad credentials")
                # The device "conflict-1" first comes with a hardware id another
                # device holds: that one stays refused, a new one is taken.
                if decoded.get("uuid") == "conflict-1":
                    hid = headers.get("x-zelvo-hid", "")
                    with LOCK:
                        refused = not REFUSED_HIDS or hid in REFUSED_HIDS
                        if refused:
                            REFUSED_HIDS.add(hid)
                    if refused:
                        return self.error_doc(409, 4601, "Device conflict", retry_after=1)
                self.json_reply({"uuid": "dev-uuid-1", "enrollmentKey": "enrol-key-0123456789"})
            else:
                self.json_reply({"uuid": "dev-uuid-1"})
        elif path == "/renew-token":
            if headers.get("authorization") != "old-device-token" or body:
                return self.error_doc(401, 4800, "Bad token")
            self.json_reply({"token": "new-device-token-0123", "ttl": "60"})
        elif path in ("/autz/v9/verify", "/api/v2/authorize/verify", "/authorize/viatoken"):
            doc = json.loads(body)
            if not body.endswith(b"\n") or list(doc) != ["user_session_id", "device_id", "permissions"]:
                return self.error_doc(400, 4000, "Bad body")
            LAST[path]["decoded"] = doc
            self.json_reply(PERMISSIONS_REPLY)
        elif path == "/api/v1/rest/device/register":
            if query.get("apikey") != [API_KEY] or not body.endswith(b"\n"):
                return self.error_doc(403, 4000, "Bad key")
            doc = json.loads(body)
            self.json_reply({name: ({"uuid": "u-" + name} if i == 0 else
                                    {"error_code": 4002, "error_name": "Device not found"})
                             for i, name in enumerate(doc)})
        elif path == "/v4/rpc/switch-user-account":
            doc = json.loads(body)
            if doc.get("accountId") == "empty":
                return self.json_reply({})
            self.json_reply({"accountId": doc["accountId"], "token": "switch-token-0123456789",
                             "url": "https://acc.example/"})
        else:
            self.reply(404)

    def do_GET(self):
        path, query = self.record()
        if path == "/_last":
            with LOCK:
                return self.json_reply(LAST.get(query["path"][0], {}))
        if path == "/_hits":
            with LOCK:
                return self.json_reply({"hits": HITS.get(query["path"][0], 0)})
        if path.endswith("/getInfo"):
            port = self.server.server_address[1]
            doc = cloud_info(port)
            # A path segment "cm=HOST:PORT" names the control-centre server;
            # the login server is then this one.
            for part in path.split("/"):
                if part.startswith("cm="):
                    doc["cm"] = [part[3:]]
                    doc["auth"]["server"] = {"protocol": "https", "port": port,
                                             "hostname": ["localhost"]}
            return self.json_reply(doc)
        simple = {
            "/time": {"date": "Mon, 14 Dec 2026 03:00:00 GMT", "timestamp": "-1"},
            "/ip": {"ip": "203.0.113.9"},
            "/logging": {"endpoint": "https://logs.example/in", "headers": {"X-Key": "k1", "X-Tag": "t"}},
            "/cm/new": {"endpoint": "wss://cm.example/ws", "cmType": "NEW", "headers": {"h": "v"},
                        "capabilities": ["c1", "c2"]},
            "/cm/guest": {"endpoint": "wss://cm.example/ws", "cmType": "NEW", "headers": {"h": "v"}},
            "/cm/old": {"endpoint": "cm.example:443", "cmType": "OLD"},
            "/auth/v9/check": {"userid": "u1", "username": "alice"},
            "/auth/v1/checkSession": {"userid": "u1", "username": "alice"},
            "/api/v1/rest/account/getCurrent": {"id": "acc1", "company": "ACME"},
            "/renew": {"userid": "u1", "username": "alice", "ttl": "3600"},
            "/logout": {},
            "/v4/rpc/get-current-user": {"id": "u1", "firstname": "Al", "username": "alice",
                                         "email": "a@example", "accounts": [
                                             {"id": "a1", "company": "ACME", "primary": 1, "current": "1"},
                                             {"company": "none"}, {"id": "a3"}]},
            "/err/4605": None, "/err/401": None, "/err/500": None,
            # Texts that would forge a log line and end a quoted field.
            "/forged/time": {"date": FORGED, "timestamp": "1"},
            "/forged/cm": {"endpoint": FORGED, "cmType": "OLD"},
            "/forged/cm-new": {"endpoint": "wss://cm.example/ws", "cmType": "NEW",
                               "headers": {"X-Forged": FORGED + "\x7f\x85"},
                               "capabilities": [FORGED + "\u2028"]},
            "/forged/err": None,
        }
        if path in simple and simple[path] is not None:
            return self.json_reply(simple[path])
        if path == "/err/4605":
            return self.error_doc(503, 4605, "Device not enrolled", 30, "meta-2")
        if path == "/forged/err":
            return self.error_doc(503, 4605, FORGED)
        if path == "/err/401":
            return self.reply(401)
        if path == "/err/500":
            return self.reply(500, b"oops, no json")
        if path in ("/notjson", "/v4/rpc/notjson"):
            return self.reply(200, b"<html>")
        self.legacy_get(path)

    def legacy_get(self, path):
        if path == "/body":
            self.reply(200, b'{"hello":"world"}', [("Content-Type", "application/json")])
        elif path == "/notfound":
            self.reply(404)
        elif path == "/errordoc":
            doc = {"error_code": 4002, "error_name": "Device not found", "retry_after": 7,
                   "retry_meta": "meta-1"}
            self.reply(404, json.dumps(doc).encode())
        elif path == "/silent":
            # Never answers; ends when the client closes the connection.
            self.connection.settimeout(120)
            try:
                self.rfile.read(1)
            except OSError:
                pass
            self.close_connection = True
        elif path == "/cut":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            self.close_connection = True
        elif path == "/close":
            self.reply(200, b'{"closed":"yes"}', [("Connection", "close")])
            self.close_connection = True
        elif path == "/redirect-same":
            self.reply(302, headers=[("Location", "/body")])
        elif path == "/redirect-http":
            self.reply(302, headers=[("Location", "http://127.0.0.1:%d/body" % PORTS["plain"])])
        elif path == "/redirect-other":
            port = self.server.server_address[1]
            self.reply(302, headers=[("Location", "https://127.0.0.1:%d/body" % port)])
        elif path == "/dates":
            self.send_response_only(200)
            self.send_header("Date", "not a date at all")
            self.send_header("Date", "Tue, 15 Nov 1994 08:12:31 GMT")
            self.send_header("Date", "Wed, 16 Nov 1994 08:12:31 GMT")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")
        elif path in ("/cookie", "/cookie-fail"):
            status = 200 if path == "/cookie" else 500
            self.reply(status, b"{}", [("Set-Cookie",
                                        "SESSIONID=abc123; Expires=Wed, 01 Jan 2053 00:00:00 GMT; "
                                        "Path=/")])
        elif path == "/big":
            self.reply(200, b"x" * (LIMIT + 1))
        elif path == "/limit":
            self.reply(200, b"x" * LIMIT)
        elif path == "/echo":
            headers = {k.lower(): v for k, v in self.headers.items()}
            self.reply(200, json.dumps(headers).encode())
        else:
            self.reply(404)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128
    context = None

    def get_request(self):
        # The TLS handshake runs on the connection's own thread, so a slow or
        # stalled client never holds up the accepts of the others.
        sock, address = super().get_request()
        if self.context is not None:
            sock = self.context.wrap_socket(sock, server_side=True,
                                            do_handshake_on_connect=False)
        return sock, address

    def finish_request(self, request, client_address):
        if self.context is not None:
            try:
                request.settimeout(60)
                request.do_handshake()
                request.settimeout(None)
            except (OSError, ssl.SSLError):
                return
        super().finish_request(request, client_address)


def serve(name, cert_dir):
    server = Server(("127.0.0.1", 0), Handler)
    if name != "plain":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(cert_dir, name + ".pem"),
                                os.path.join(cert_dir, name + ".key"))
        server.context = context
    PORTS[name] = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    cert_dir = sys.argv[1]
    for name in ("good", "wrongname", "selfsigned", "unknownca", "plain"):
        serve(name, cert_dir)
    print("PORTS " + " ".join("%s=%d" % item for item in sorted(PORTS.items())), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
