#!/usr/bin/python3
"""A stand-alone peer of the GUI link, with its own encoding of every message.

Values are (id, fields); a field is ("u8"|"u16"|"u32"|"bool", number), a
nested value, or raw text bytes (the string class). Frames are a 4-byte
little-endian length and the payload.

  echo PATH      connect, send our own sample messages, then decode every
                 frame received and send back our own encoding of it
  send PATH HEX  connect, send one frame, report "sent" and then "closed"
                 when the other side closes without a byte
  listen PATH    listen at PATH (mode 0777), accept one peer, report
                 "accepted", then "closed" when it leaves
"""
import os
import socket
import struct
import sys

INT = {"u8": "<B", "u16": "<H", "u32": "<I", "bool": "<B"}
STRING_MESSAGES = {771, 777, 781, 797, 802, 816}
BARE_MESSAGES = set(range(768, 857)) - STRING_MESSAGES - {796, 848, 854, 855} - {
    788, 789, 790, 791, 792} - set(range(817, 848))
LISTS = {257: 256, 259: 258, 261: 260, 263: 262, 267: 2}


class Bad(Exception):
    pass


def layout(cid):
    """The fixed fields of a class in wire order: "v" marks a nested value."""
    if cid == 1:
        return ["u16", "u8", "u8", "u8", "u8", "u8"]
    if cid == 256:
        return ["v", "v", "u8"]
    if cid == 258:
        return ["v", "u8", "u8", "u16"]
    if cid == 262:
        return ["v", "u8", "v"]
    if cid == 264:
        return ["u8", "v", "v", "v"]
    if cid == 265:
        return ["bool"] * 21
    if cid == 516:
        return ["v", "v"]
    if cid in (518, 519):
        return ["u32", "u16", "u16"]
    if cid == 523:
        return ["v"]
    if 512 <= cid <= 523 or cid in BARE_MESSAGES:
        return []
    if cid in STRING_MESSAGES:
        return ["v"]
    if cid == 796:
        return ["v", "v"]
    if cid == 848:
        return ["bool"] * 6 + ["v"]
    if cid in (854, 855):
        return ["u8"]
    raise Bad("unknown class %d" % cid)


def decode(data, pos=0):
    """One value at pos: returns ((id, fields), next position)."""
    if len(data) - pos < 4:
        raise Bad("short header")
    size, cid = struct.unpack_from("<HH", data, pos)
    body = data[pos + 4:pos + 4 + size]
    if len(body) != size:
        raise Bad("short body")
    return (cid, decode_body(cid, body)), pos + 4 + size


def decode_body(cid, body):
    if cid == 2:
        return body
    fields, pos = [], 0
    if cid in LISTS:
        (count,) = struct.unpack_from("<H", body, 0)
        pos = 2
        for _ in range(count):
            item, pos = decode(body, pos)
            if item[0] != LISTS[cid]:
                raise Bad("list %d holds class %d" % (cid, item[0]))
            fields.append(item)
    elif cid == 266:
        while pos < len(body):
            member, pos = decode(body, pos)
            fields.append(member)
    elif cid == 260:
        name, pos = decode(body, 0)
        kind = body[pos]
        fields = [name, ("u8", kind)]
        pos += 1
        if kind <= 11:
            details, pos = decode(body, pos)
            if details[0] != 512 + kind:
                raise Bad("details of kind %d are class %d" % (kind, details[0]))
            fields.append(details)
    else:
        for kind in layout(cid):
            if kind == "v":
                value, pos = decode(body, pos)
                fields.append(value)
            else:
                fmt = INT[kind]
                if pos + struct.calcsize(fmt) > len(body):
                    raise Bad("field past the body of %d" % cid)
                fields.append((kind, struct.unpack_from(fmt, body, pos)[0]))
                pos += struct.calcsize(fmt)
    if pos != len(body):
        raise Bad("%d bytes left in class %d" % (len(body) - pos, cid))
    return fields


def encode(value):
    cid, fields = value
    if cid == 2:
        body = bytes(fields)
    else:
        body = b""
        if cid in LISTS:
            body += struct.pack("<H", len(fields))
        for field in fields:
            if isinstance(field[0], str):
                kind, number = field
                body += struct.pack(INT[kind], int(number))
            else:
                body += encode(field)
    return struct.pack("<HH", len(body), cid) + body


def text(s):
    return (2, s.encode("utf-8"))


def string_list(cid, items):
    return (cid, items)


SAMPLES = [
    (768, []),
    (781, [text("h\u00e9llo")]),
    (802, [text("pw")]),
    (855, [("u8", 4)]),
    (848, [("bool", 1), ("bool", 0), ("bool", 1), ("bool", 0), ("bool", 1), ("bool", 0),
           text("abc")]),
    (796, [text("7.1"), text("2026")]),
    (266, [
        (265, [("bool", 1 if i in (0, 3, 20) else 0) for i in range(21)]),
        (264, [("u8", 2), text("id"), text("uuid"), text("addr")]),
        (257, [(256, [(1, [("u16", 2024), ("u8", 5), ("u8", 6), ("u8", 7), ("u8", 8),
                           ("u8", 9)]), text("abc"), ("u8", 3)])]),
        (259, [(258, [text(""), ("u8", 3), ("u8", 0), ("u16", 6502)])]),
        (261, [(260, [text("tcp"), ("u8", 7),
                      (519, [("u32", 0xFFFFFFFF), ("u16", 6502), ("u16", 6503)])]),
               (260, [text("none"), ("u8", 12)])]),
        (263, [(262, [text("name"), ("u8", 0), text("label")])]),
        (267, [text("ATZ"), text("OK")]),
    ]),
]


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def receive_one(sock):
    """One byte, or b"" when the other side closed (also by a reset)."""
    try:
        return sock.recv(1)
    except ConnectionResetError:
        return b""


def send_frame(sock, payload):
    sock.sendall(struct.pack("<I", len(payload)) + payload)


def connect(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    return sock


def echo(path):
    sock = connect(path)
    for sample in SAMPLES:
        send_frame(sock, encode(sample))
    while True:
        header = read_exact(sock, 4)
        if header is None:
            return
        payload = read_exact(sock, struct.unpack("<I", header)[0])
        if payload is None:
            return
        try:
            value, end = decode(payload)
            if end != len(payload):
                raise Bad("bytes after the value")
            send_frame(sock, encode(value))
        except (Bad, struct.error, IndexError) as error:
            send_frame(sock, b"ERR " + str(error).encode())


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "echo":
        echo(path)
    elif mode == "send":
        sock = connect(path)
        send_frame(sock, bytes.fromhex(sys.argv[3]))
        print("sent", flush=True)
        if receive_one(sock) == b"":
            print("closed", flush=True)
    elif mode == "listen":
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(path)
        os.chmod(path, 0o777)
        sock.listen(1)
        print("listening", flush=True)
        peer, _ = sock.accept()
        print("accepted", flush=True)
        if receive_one(peer) == b"":
            print("closed", flush=True)


if __name__ == "__main__":
    main()
