#!/usr/bin/python3
"""Control-centre test server: an independent peer of the control-centre protocol.

Listens on 127.0.0.1 (port chosen by the system, printed as "PORT n"), plain
or TLS, and runs one scenario per accepted connection; after the host's
registration it can send the host's identity (--register), an error answer
(--error) and close the connection (--close). Every observation is
printed as one line; the test reads them.
"""
import argparse
import socket
import ssl
import struct
import sys

import snappy


def out(*words):
    print(*words, flush=True)


# ---- integer and record encoding -------------------------------------------------

def enc_int(v):
    if v == 0:
        return b"\x00"
    b = v.to_bytes((v.bit_length() + 7) // 8, "little")
    return bytes([len(b)]) + b


def enc_str(s):
    if isinstance(s, str):
        s = s.encode()
    return enc_int(len(s)) + s


class Reader:
    def __init__(self, data):
        self.d = data
        self.p = 0
        self.seen = {}

    def raw(self):
        if self.p >= len(self.d):
            raise ValueError("short")
        self.p += 1
        return self.d[self.p - 1]

    def int(self, width=8):
        n = self.raw()
        if n == 0:
            return 0
        if n > width:
            raise ValueError("wide integer")
        v = int.from_bytes(self.d[self.p:self.p + n], "little")
        if self.p + n > len(self.d):
            raise ValueError("short")
        self.p += n
        return v

    def str(self):
        n = self.int()
        s = self.d[self.p:self.p + n]
        if len(s) != n:
            raise ValueError("short")
        self.p += n
        return s.decode("utf-8", "replace")

    def pre(self, kind):
        if kind not in self.seen:
            if self.int(1) != 0:
                raise ValueError("tracking")
            self.seen[kind] = self.int(4)
        return self.seen[kind]

    def uid(self):
        self.pre("uid")
        return (self.int(4), self.int(4))

    def addr(self, size):
        self.pre("addr%d" % size)
        if self.int() != size:
            raise ValueError("addr size")
        a = self.d[self.p:self.p + size]
        self.p += size
        return a

    def lst(self, kind, one):
        self.pre("list" + kind)
        n = self.int()
        self.int(4)
        return [one() for _ in range(n)]

    def host(self, minor=1):
        self.pre("host")
        h = {"runuid": self.uid(), "flags": self.int(4), "addrcount": self.raw(),
             "second": self.raw(), "port": self.int(2), "host_name": self.str(),
             "user": self.str(), "third": self.str(), "fourth": self.str(),
             "primary": ".".join(str(x) for x in self.addr(4)),
             "ipv4": self.lst("a4", lambda: self.addr(4)),
             "ipv6": self.lst("a16", lambda: self.addr(16)), "uuid": self.str()}
        kv = []
        if minor != 0:
            def one():
                self.pre("kv")
                return (self.str(), self.str())
            kv = self.lst("kv", one)
        h["kv"] = kv
        return h


# ---- messages -------------------------------------------------------------------

SERVER_INIT, CLIENT_INIT, LOGIN, GUEST_REGISTER, HOST_REGISTER, BASIC, LOGIN_RESPONSE = range(7)
HOSTS_FETCH, REGISTER_HOST, FETCH_CONNECT = 10, 11, 12


def message(type_index, body, version=0):
    return enc_int(0) + enc_int(type_index) + b"\x00" + enc_int(version) + body


class Link:
    """Chunk framing on one socket, with or without snappy on the way out."""

    def __init__(self, sock, compress):
        self.s = sock
        self.compress = compress
        self.buf = b""
        self.chunks = []   # payloads of the message being gathered
        self.pending = b""
        self.plain_seen = 0
        self.compressed_seen = 0

    def send_msg(self, type_index, body, version=0, compress=None):
        data = message(type_index, body, version)
        self.send_raw_message(data, compress)

    def send_raw_message(self, data, compress=None, capacity=847):
        chunks = [data[i:i + capacity] for i in range(0, len(data) + 4, capacity)]
        whole = struct.pack("<I", 0) + data
        chunks = [whole[i:i + capacity] for i in range(0, len(whole), capacity)]
        whole = struct.pack("<I", len(chunks)) + data
        chunks = [whole[i:i + capacity] for i in range(0, len(whole), capacity)]
        use = self.compress if compress is None else compress
        for c in chunks:
            if use:
                z = snappy.compress(c)
                self.s.sendall(bytes([1, 1]) + struct.pack(">H", len(z)) + z)
            else:
                self.s.sendall(bytes([1, 0]) + struct.pack(">H", len(c)) + c)

    def _fill(self):
        d = self.s.recv(65536)
        if not d:
            raise EOFError()
        self.buf += d

    def _chunk(self):
        while len(self.buf) < 4:
            self._fill()
        t, f, n = self.buf[0], self.buf[1], struct.unpack(">H", self.buf[2:4])[0]
        if t != 1 or n > 1024:
            raise ValueError("bad chunk header")
        while len(self.buf) < 4 + n:
            self._fill()
        p = self.buf[4:4 + n]
        self.buf = self.buf[4 + n:]
        if f & 1:
            self.compressed_seen += 1
            p = snappy.decompress(p)
        else:
            self.plain_seen += 1
        return p

    def recv_msg(self):
        """Returns (type index, Reader positioned at the body)."""
        data = self.pending
        chunks = 1 if data else 0
        while len(data) < 4:
            data += self._chunk()
            chunks += 1
        count = struct.unpack("<I", data[:4])[0]
        while chunks < count:
            data += self._chunk()
            chunks += 1
        r = Reader(data[4:])
        r.int(4)
        t = r.int(2)
        return t, r, data

    def consume(self, r, data):
        self.pending = data[4 + r.p:]


def read_message(link):
    t, r, data = link.recv_msg()
    link.last = data
    version = r.pre("msg")
    fields = {"type": t}
    if t == CLIENT_INIT:
        fields.update(magic=bytes(r.raw() for _ in range(4)).decode(), major=r.int(2),
                      minor=r.int(2), value=r.int(4))
    elif t == LOGIN:
        fields.update(user=r.str(), password=r.str())
    elif t == HOST_REGISTER:
        fields.update(host=r.host())
    elif t == GUEST_REGISTER:
        fields.update(value=r.int(4))
    elif t == BASIC:
        fields.update(code=r.raw(), value=r.int(4))
    elif t == HOSTS_FETCH:
        fields.update(text=r.str(), flag=r.int(1))
    elif t == FETCH_CONNECT:
        host_id_type = r.int(4)
        strings = [r.str() for _ in range(6 if version >= 2 else 5)]
        fields.update(strings=strings, version=version, host_id_type=host_id_type)
    else:
        raise ValueError("unexpected type %d" % t)
    link.consume(r, data)
    return fields


def handshake(link, args, login_code=0):
    m = read_message(link)
    out("CLIENTINIT", m["magic"], m["major"], m["minor"], m["value"],
        "plain" if link.plain_seen and not link.compressed_seen else "compressed")
    link.send_msg(SERVER_INIT, enc_int(7))
    m = read_message(link)
    out("LOGIN", m["user"], m["password"])
    if login_code:
        link.send_msg(LOGIN_RESPONSE, enc_int(login_code))
        return None
    link.send_msg(LOGIN_RESPONSE, enc_int(0))
    m = read_message(link)
    h = m["host"]
    out("HOSTREGISTER", h["host_name"], h["uuid"], h["port"], h["primary"],
        ",".join("%s=%s" % kv for kv in h["kv"]))
    link.send_msg(BASIC, b"\x02" + enc_int(0))
    return h


def scenario(link, args):
    if args.scenario == "refuse":
        handshake(link, args, login_code=2)
        try:
            while True:
                read_message(link)
        except (EOFError, OSError, ValueError):
            out("CLOSED")
        return
    handshake(link, args)
    # The host's identity as the server gives it, an error answer, and the
    # server going away.
    if args.register:
        link.send_msg(REGISTER_HOST, enc_str(args.register[0]) + enc_str(args.register[1]))
    if args.error is not None:
        link.send_msg(BASIC, b"\x00" + enc_int(args.error))
    if args.close:
        out("CLOSING")
        return
    if args.scenario == "silent":
        # Answer nothing more: the client's response time-out must end it.
        try:
            while True:
                m = read_message(link)
                out("MESSAGE", m["type"], m.get("code", ""))
        except (EOFError, OSError, ValueError):
            out("CLOSED")
        return
    if args.scenario == "full":
        m = read_message(link)
        out("NOOP", m["type"], m["code"], m["value"])
        link.send_msg(BASIC, b"\x05" + enc_int(0))
        # FetchConnect from an old sender (5 strings) and a current one (6).
        link.send_msg(FETCH_CONNECT, enc_int(2) + b"".join(
            enc_str(s) for s in ["host1", "relay:443", "tick1", "hash1", "user1"]), version=1)
        link.send_msg(FETCH_CONNECT, enc_int(2) + b"".join(
            enc_str(s) for s in ["host2", "relay:443", "tick2", "hash2", "user2", "six"]),
            version=2)
    # Record everything else until the client closes.
    try:
        while True:
            m = read_message(link)
            if m["type"] == HOSTS_FETCH:
                out("HOSTSFETCH", m["text"], m["flag"])
            elif m["type"] == BASIC:
                out("BASIC", m["code"], m["value"])
                if m["code"] == 5:
                    link.send_msg(BASIC, b"\x05" + enc_int(0))
            elif m["type"] == FETCH_CONNECT:
                out("FETCHCONNECT", m["host_id_type"], *m["strings"])
    except (EOFError, OSError, ValueError) as e:
        if not isinstance(e, EOFError):
            print("peer: " + repr(e) + " " + getattr(link, "last", b"").hex(), file=sys.stderr)
        out("CLOSED")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenario", default="full")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--plain-out", action="store_true", help="send chunks uncompressed")
    ap.add_argument("--connections", type=int, default=1)
    ap.add_argument("--register", nargs=2, metavar=("FIRST", "SECOND"),
                    help="after the registration, send the host's identity texts")
    ap.add_argument("--error", type=int, help="after the registration, send this error answer")
    ap.add_argument("--close", action="store_true", help="then close the connection")
    args = ap.parse_args()

    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(4)
    out("PORT", ls.getsockname()[1])
    for _ in range(args.connections):
        conn, _addr = ls.accept()
        try:
            if ctx is not None:
                try:
                    conn = ctx.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    out("HANDSHAKE-FAILED")
                    continue
            try:
                scenario(Link(conn, not args.plain_out), args)
            except ssl.SSLError:
                # Under TLS 1.3 a client that refuses the certificate may send
                # its alert once this side's handshake is done: the first read
                # fails instead of the handshake.
                out("HANDSHAKE-FAILED")
        finally:
            conn.close()
    out("DONE")


if __name__ == "__main__":
    main()
