#!/usr/bin/python3
"""A TCP relay on 127.0.0.1 that cuts its connections after N bytes.

cut_relay.py LISTEN_PORT TARGET_PORT ARM_FILE

Relays every accepted connection to TARGET_PORT. Once ARM_FILE exists and
holds a number N, it counts the bytes going from the accepting side to the
target and closes both sockets when N bytes have gone (only the first N
are passed on). Prints READY once it listens.
"""
import os
import select
import socket
import sys


def main():
    listen_port, target_port, arm_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen_port))
    server.listen(8)
    print("READY", flush=True)
    pairs = {}
    limit = None
    counted = 0
    while True:
        if limit is None and os.path.exists(arm_file):
            with open(arm_file) as f:
                text = f.read().strip()
            if text:
                limit = int(text)
                print("ARMED %d" % limit, flush=True)
        readable, _, _ = select.select([server] + list(pairs), [], [], 0.05)
        for s in readable:
            if s is server:
                client, _ = server.accept()
                upstream = socket.create_connection(("127.0.0.1", target_port))
                pairs[client] = (upstream, True)
                pairs[upstream] = (client, False)
                continue
            if s not in pairs:
                continue
            other, outbound = pairs[s]
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data and outbound and limit is not None:
                room = limit - counted
                if len(data) >= room:
                    other.sendall(data[:room])
                    counted = limit
                    print("CUT", flush=True)
                    for x in list(pairs):
                        x.close()
                    pairs.clear()
                    continue
                counted += len(data)
            if not data:
                for x in (s, other):
                    x.close()
                    pairs.pop(x, None)
                continue
            try:
                other.sendall(data)
            except OSError:
                for x in (s, other):
                    x.close()
                    pairs.pop(x, None)


if __name__ == "__main__":
    main()
