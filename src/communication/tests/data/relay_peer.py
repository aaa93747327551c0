#!/usr/bin/python3
"""Relay test server (asyncio), plain or TLS, on 127.0.0.1 with a port chosen
by the system ("PORT n" on stdout). Modes:
  token    read the token line and the handshake line, then echo
  request  read the one-byte token request, answer the token line, a second
           line and early bytes in one write, then echo
Echo passes a half-close on: the client's end of stream becomes ours."""
import argparse
import asyncio
import ssl
import sys


def out(*words):
    print(*words, flush=True)


async def handle(reader, writer, mode):
    try:
        if mode == "token":
            token = await reader.readline()
            key = await reader.readline()
            out("TOKEN", token.hex(), "KEY", key.hex())
        else:
            request = await reader.readexactly(1)
            out("REQUEST", request.hex())
            writer.write(b"RELAYTOKEN\nsecond line\nhello-early")
            await writer.drain()
        total = 0
        while True:
            data = await reader.read(65536)
            if not data:
                break
            total += len(data)
            writer.write(data)
            await writer.drain()
        out("EOF", total)
        if writer.can_write_eof():
            writer.write_eof()
        else:
            writer.close()
    except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError) as e:
        out("ERROR", type(e).__name__)
    finally:
        try:
            await writer.drain()
        except Exception:
            pass


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", default="token")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    server = await asyncio.start_server(lambda r, w: handle(r, w, args.mode), "127.0.0.1", 0,
                                        ssl=ctx)
    out("PORT", server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
