#!/usr/bin/python3
"""HTTPS fake of the portal for the REST client's tests.

Usage: portal_fake.py CERT_DIR
Serves on 127.0.0.1 only, one HTTPS server per certificate of CERT_DIR (good,
wrongname, selfsigned, unknownca) and one plain HTTP server, each on a free
port, with HTTP/1.1 keep-alive. Prints one line "PORTS name=port ..." and
runs until its standard input closes.
"""
import json
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORTS = {}
LIMIT = 1024 * 1024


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

    def do_GET(self):
        path = self.path.split("?")[0]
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


def serve(name, cert_dir):
    server = Server(("127.0.0.1", 0), Handler)
    if name != "plain":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(cert_dir, name + ".pem"),
                                os.path.join(cert_dir, name + ".key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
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
