#!/usr/bin/python3
"""A TCP relay in front of a tunnel server that makes each side look like a
peer of another generation: the version in the "User-Agent:" lines of the
requests and the "Server:" lines of the responses is replaced. Everything
else passes unchanged, both ways at once (a path that does not hold back
responses). Usage: version_relay.py VERSION SERVER_PORT; it prints the port
it listens on (127.0.0.1) and serves until killed.
"""
import select
import socket
import sys
import threading

VERSION, SERVER_PORT = sys.argv[1].encode(), int(sys.argv[2])
PATTERNS = [(b"\r\nUser-Agent: KTL1309\r\n", b"\r\nUser-Agent: KTL" + VERSION + b"\r\n"),
            (b"\r\nServer: KTL1309\r\n", b"\r\nServer: KTL" + VERSION + b"\r\n")]


def held_tail(data):
    """Length of a tail of data that may begin a pattern split across reads."""
    for n in range(min(len(data), max(len(p) for p, _ in PATTERNS) - 1), 0, -1):
        if any(p.startswith(data[-n:]) for p, _ in PATTERNS):
            return n
    return 0


def pump(src, dst):
    carry = b""
    try:
        while True:
            # A held tail waits briefly for the rest of its line, never longer.
            if carry and not select.select([src], [], [], 0.05)[0]:
                dst.sendall(carry)
                carry = b""
                continue
            data = src.recv(65536)
            if not data:
                break
            data = carry + data
            for old, new in PATTERNS:
                data = data.replace(old, new)
            hold = held_tail(data)
            carry = data[len(data) - hold:] if hold else b""
            dst.sendall(data[:len(data) - hold])
        if carry:
            dst.sendall(carry)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client):
    try:
        upstream = socket.create_connection(("127.0.0.1", SERVER_PORT))
    except OSError:
        client.close()
        return
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, client), daemon=True).start()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    serve(conn)
