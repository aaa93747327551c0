#!/usr/bin/python3
"""A relay connection server for tests that carries a guest to the host.

usage: relay_splice.py LOGIN_PORT [LOGIN_PORT ...]

It listens on two free loopback ports and prints "PORTS <relay> <guest>".
The n-th connection on the relay port (a host's relay line) is joined to a
connection to the n-th LOGIN_PORT (the last one for any further line): a
fake_host there plays the connection server's ticket login. A connection on
the guest port (a guest's TCP line) takes the newest relay line over: from
then on the host's transport packets go to the guest and the guest's to the
host, and nothing more of the login server reaches the host. The streams are
cut between whole transport packets (a 0xD6 byte, a 26-byte header whose
bytes 3-4 give the length of the data behind it; bytes between packets pass
on their own).

When the guest's connection ends, the relay line is left to the host; when
the host ends it, the guest's connection is closed.

Standard output, one line each:
  PORTS <relay> <guest>  listening
  HOST <n>               the n-th relay line arrived (from 0)
  GUEST <n>              a guest took relay line n over
  GUEST REFUSED          a guest came while no relay line was open
  GUEST <n> ENDED        the guest ended its connection while it had line n
  HOST <n> ENDED         the host ended relay line n
The program ends when its standard input closes.
"""
import socket
import sys
import threading

MAGIC = 0xD6
HEADER = 26

LOGIN_PORTS = [int(p) for p in sys.argv[1:]]
OUT = threading.Lock()
LINES = []
LINES_LOCK = threading.Lock()


def say(text):
    with OUT:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def pieces(sock):
    """The stream's whole packets, and the bytes between them, in order."""
    buf = bytearray()
    while True:
        while buf:
            if buf[0] != MAGIC:
                end = buf.find(MAGIC)
                end = len(buf) if end < 0 else end
                yield bytes(buf[:end])
                del buf[:end]
                continue
            if len(buf) < HEADER:
                break
            total = HEADER + (buf[3] | buf[4] << 8)
            if len(buf) < total:
                break
            yield bytes(buf[:total])
            del buf[:total]
        try:
            data = sock.recv(65536)
        except OSError:
            return
        if not data:
            return
        buf += data


def send(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


def close(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


class Line:
    def __init__(self, n, host):
        self.n = n
        self.host = host
        self.lock = threading.Lock()
        self.login = None  # the login server's connection until a guest comes
        self.guest = None
        self.ended = False

    def to_host(self, source):
        """Passes what `source` sends on to the host while it is the line's peer."""
        for piece in pieces(source):
            with self.lock:
                if source is not self.login and source is not self.guest:
                    break
                send(self.host, piece)
        with self.lock:
            guest_ended = source is self.guest
        if guest_ended:
            say("GUEST %d ENDED" % self.n)

    def from_host(self):
        for piece in pieces(self.host):
            with self.lock:
                peer = self.guest or self.login
                if peer is not None:
                    send(peer, piece)
        with self.lock:
            self.ended = True
            peers = [s for s in (self.login, self.guest) if s is not None]
            self.login = self.guest = None
        for s in peers:
            close(s)
        close(self.host)
        say("HOST %d ENDED" % self.n)


def serve_host(n, host):
    line = Line(n, host)
    port = LOGIN_PORTS[min(n, len(LOGIN_PORTS) - 1)]
    try:
        login = socket.create_connection(("127.0.0.1", port))
    except OSError:
        close(host)
        return
    line.login = login
    with LINES_LOCK:
        LINES.append(line)
    say("HOST %d" % n)
    threading.Thread(target=line.to_host, args=(login,), daemon=True).start()
    line.from_host()


def serve_guests(listener):
    while True:
        guest, _ = listener.accept()
        with LINES_LOCK:
            line = LINES[-1] if LINES else None
        login = None
        if line is not None:
            with line.lock:
                if line.ended or line.guest is not None:
                    line = None
                else:
                    login, line.login, line.guest = line.login, None, guest
        if line is None:
            close(guest)
            say("GUEST REFUSED")
            continue
        if login is not None:
            close(login)
        say("GUEST %d" % line.n)
        threading.Thread(target=line.to_host, args=(guest,), daemon=True).start()


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    return s


def main():
    relay, guests = listener(), listener()
    say("PORTS %d %d" % (relay.getsockname()[1], guests.getsockname()[1]))
    threading.Thread(target=serve_guests, args=(guests,), daemon=True).start()

    def accept_hosts():
        n = 0
        while True:
            host, _ = relay.accept()
            threading.Thread(target=serve_host, args=(n, host), daemon=True).start()
            n += 1

    threading.Thread(target=accept_hosts, daemon=True).start()
    sys.stdin.read()


main()
