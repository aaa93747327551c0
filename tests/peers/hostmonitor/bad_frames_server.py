#!/usr/bin/python3
"""A host-monitor daemon that sends one bad frame per connection.

Usage: bad_frames_server.py PATH
Listens on PATH (a Unix stream socket) and, for the n-th connection, sends
the n-th case below and keeps the connection open until the peer closes it.
Prints "listening" once ready and "sent <name>" after each case.
"""
import os
import socket
import sys

GOOD_PREFIX = b"22 serialization::archive 14 0 1 2 "
CASES = [
    ("blanks", b"        "),
    ("zero-length", b"       0"),
    ("huge-announcement", b"ffffffff" + b"x" * 64),
    ("over-limit", b"   10001" + b"x" * 64),
    ("garbage-header", b"zz\x00\xff!!@@"),
    ("garbage-body", b"      10" + b"\x01" * 16),
    ("unknown-class", b"      2e" + GOOD_PREFIX + b"5 abcde 1 0"),
]


def main():
    path = sys.argv[1]
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o600)
    server.listen(4)
    print("listening", flush=True)
    for name, data in CASES:
        conn, _ = server.accept()
        conn.sendall(data)
        print("sent " + name, flush=True)
        # Wait until the reader drops the connection (a reader that leaves
        # bytes unread resets it).
        try:
            while conn.recv(4096):
                pass
        except ConnectionResetError:
            pass
        conn.close()
    server.close()


if __name__ == "__main__":
    main()
