#!/usr/bin/python3
"""A connection manager for the portal channel's tests: a TLS websocket server
that reads and writes the portal's protobuf frames.

Usage: cm_peer.py CERT KEY PROTOC SCHEMA_DIR WORK_DIR

Python message modules are generated from the project's schema files with
protoc into WORK_DIR. Prints "port=N" once listening, then one line per event:
  open c=<count> path=... h.<header name>=<value> ...
  frame n=<count> tid=<transport id> inner=<type> mid=<message id> rmeta=<retry meta> json=<fields>
  closed c=<count>
  done <count>        (a command carried out)
Values are URL-quoted. Reads one JSON command a line on standard input:
  {"cmd": "ack"|"nack", "id": transport id}
  {"cmd": "send", "type": full type name, "fields": {...}, "reply_to": message id or absent}
      sends the message in a transport envelope (its meta.reply_id set when given)
  {"cmd": "frame", "type": ..., "fields": {...}}  sends the message as a bare frame
  {"cmd": "raw", "hex": ...}                      sends the bytes as one binary frame
  {"cmd": "big", "size": N}                       sends N bytes as one binary frame
  {"cmd": "rule", "match": inner type, "type": reply type, "fields": {...}, "ack": bool}
      answers every later request of that inner type with that reply
  {"cmd": "autoack", "on": bool}                  acknowledges every envelope
  {"cmd": "close"}                                closes the websocket
"""
import asyncio
import glob
import json
import os
import ssl
import subprocess
import sys
import threading
import urllib.parse

import websockets

cert, key, protoc, schema_dir, work = sys.argv[1:6]
subprocess.run([protoc, "--python_out=" + work, "-I", schema_dir]
               + sorted(glob.glob(os.path.join(schema_dir, "*.proto"))), check=True)
sys.path.insert(0, work)

from google.protobuf import json_format, symbol_database  # noqa: E402
import zelvo_rc_base_pb2  # noqa: E402,F401
import zelvo_rc_transport_pb2 as transport  # noqa: E402
import zelvo_rc_portal_cm_device_pb2  # noqa: E402,F401
import zelvo_rc_portal_cm_guest_pb2  # noqa: E402,F401

db = symbol_database.Default()
q = urllib.parse.quote
state = {"ws": None, "loop": None, "autoack": False, "rules": {}, "frames": 0, "commands": 0,
         "opens": 0, "closes": 0}


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def build(name, fields, reply_to=None):
    message = db.GetSymbol(name)()
    json_format.ParseDict(fields or {}, message)
    message.zelvo_message_type = name
    if reply_to is not None:
        message.meta.reply_id = reply_to
    return message.SerializeToString()


def envelope(body):
    m = transport.Message()
    m.zelvo_message_type = "zelvo.rc.transport.Message"
    m.meta.id = "peer-%d" % state["frames"]
    m.body = body
    return m.SerializeToString()


def ack(kind, tid):
    a = (transport.Ack if kind == "ack" else transport.Nack)()
    a.zelvo_message_type = "zelvo.rc.transport." + kind.capitalize()
    a.meta.reply_id = tid
    return a.SerializeToString()


async def send(data):
    if state["ws"] is not None:
        await state["ws"].send(data)


async def command(cmd):
    c = cmd["cmd"]
    if c in ("ack", "nack"):
        await send(ack(c, cmd["id"]))
    elif c == "send":
        await send(envelope(build(cmd["type"], cmd.get("fields"), cmd.get("reply_to"))))
    elif c == "frame":
        await send(build(cmd["type"], cmd.get("fields")))
    elif c == "raw":
        await send(bytes.fromhex(cmd["hex"]))
    elif c == "big":
        await send(b"\x00" * cmd["size"])
    elif c == "rule":
        state["rules"][cmd["match"]] = cmd
    elif c == "autoack":
        state["autoack"] = cmd["on"]
    elif c == "close":
        if state["ws"] is not None:
            await state["ws"].close()
    state["commands"] += 1
    emit("done %d" % state["commands"])


def stdin_reader():
    for line in sys.stdin:
        line = line.strip()
        if line:
            asyncio.run_coroutine_threadsafe(command(json.loads(line)), state["loop"])
    state["loop"].call_soon_threadsafe(state["stop"].set_result, None)


async def handler(ws, path):
    state["ws"] = ws
    state["opens"] += 1
    words = ["open", "c=%d" % state["opens"], "path=" + q(path)]
    for name, value in ws.request_headers.raw_items():
        words.append("h.%s=%s" % (name.lower(), q(value)))
    emit(" ".join(words))
    try:
        async for data in ws:
            if isinstance(data, str):
                data = data.encode()
            state["frames"] += 1
            m = transport.Message()
            m.ParseFromString(data)
            kind = zelvo_rc_base_pb2.QRCMessageType()
            kind.ParseFromString(m.body)
            inner_type = kind.zelvo_message_type
            inner = db.GetSymbol(inner_type)()
            inner.ParseFromString(m.body)
            fields = json_format.MessageToDict(inner, preserving_proto_field_name=True)
            meta = fields.get("meta", {})
            emit("frame n=%d tid=%s inner=%s mid=%s rmeta=%s json=%s" % (
                state["frames"], q(m.meta.id), q(inner_type), q(meta.get("id", "")),
                q(meta.get("retry_meta", "")), q(json.dumps(fields, sort_keys=True))))
            rule = state["rules"].get(inner_type)
            if state["autoack"] or (rule and rule.get("ack")):
                await ws.send(ack("ack", m.meta.id))
            if rule:
                await ws.send(envelope(build(rule["type"], rule.get("fields"), meta.get("id", ""))))
    except websockets.ConnectionClosed:
        pass
    state["ws"] = None
    state["closes"] += 1
    emit("closed c=%d" % state["closes"])


async def main():
    state["loop"] = asyncio.get_running_loop()
    state["stop"] = state["loop"].create_future()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None,
                                ping_interval=None) as server:
        emit("port=%d" % server.sockets[0].getsockname()[1])
        threading.Thread(target=stdin_reader, daemon=True).start()
        await state["stop"]


asyncio.run(main())
