#!/usr/bin/python3
"""A relay web service for tests, on a free loopback port.

usage: relay_service_peer.py SCRIPT RECORD [CERT KEY]

Prints its port as the first line. With CERT and KEY it speaks HTTPS.
Every request is appended to RECORD as one JSON line: method, path (with
query), headers (a list of [name, value] as sent) and body. The reply comes
from SCRIPT, a JSON object read again for each request:
  {"<METHOD> <path without query>": [reply, reply, ...], ...}
where a reply is {"status": int, "headers": [[name, value], ...], "body": str,
"sleep": seconds to wait before answering (optional)}.
The n-th request to a key gets the n-th reply (the last one repeats); the
counts start again whenever SCRIPT changes. Other requests get 404.
"""
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCRIPT, RECORD = sys.argv[1], sys.argv[2]
LOCK = threading.Lock()
STATE = {"text": None, "counts": {}}


def next_reply(key):
    with open(SCRIPT) as f:
        text = f.read()
    if text != STATE["text"]:
        STATE["text"], STATE["counts"] = text, {}
    replies = json.loads(text).get(key)
    if not replies:
        return {"status": 404, "headers": [], "body": ""}
    n = STATE["counts"].get(key, 0)
    STATE["counts"][key] = n + 1
    return replies[min(n, len(replies) - 1)]


class Handler(BaseHTTPRequestHandler):
    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        key = self.command + " " + self.path.split("?", 1)[0]
        with LOCK:
            with open(RECORD, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "headers": [[k, v] for k, v in self.headers.items()],
                                    "body": body}) + "\n")
            reply = next_reply(key)
        if reply.get("sleep"):
            time.sleep(reply["sleep"])
        data = reply.get("body", "").encode("utf-8")
        self.send_response(reply.get("status", 200))
        for name, value in reply.get("headers", []):
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = handle_any

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
