#!/usr/bin/python3
"""A Hayes-style modem for tests, on one end of a pty pair.

    fake_modem.py DEVICE [--silent] [--relay DEVICE2]

It reads the commands written to DEVICE, each ended by a carriage return,
and prints them on standard output as "CMD <command>". In command mode it
answers every AT command with OK, unless --silent (a modem that is switched
off or not there). "+++" is printed and never answered, as the caller does
not wait for it.

Standard input takes what a telephone line would do:
  RING   the modem reports RING, answers the call and reports
         "CONNECT 9600"; from then on it is in data mode and passes bytes
         both ways between DEVICE and DEVICE2 (the caller's line), until
         "+++" comes from DEVICE, which returns it to command mode.
  QUIT   ends the modem.
Other output lines: "READY" once DEVICE is open, "CONNECTED" on entering
data mode, "COMMAND MODE" on leaving it.
"""

import os
import select
import sys
import termios
import tty


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW)
    return fd


def main():
    args = sys.argv[1:]
    if not args:
        say("FAILED arguments")
        return 1
    device = args[0]
    silent = "--silent" in args
    relay_path = args[args.index("--relay") + 1] if "--relay" in args else None

    fd = open_raw(device)
    relay = open_raw(relay_path) if relay_path else None
    say("READY")
    line = b""
    data_mode = False
    stdin = sys.stdin.fileno()
    watched = [fd, stdin] + ([relay] if relay is not None else [])
    while True:
        ready, _, _ = select.select(watched, [], [])
        if stdin in ready:
            command = sys.stdin.readline()
            if command == "" or command.strip() == "QUIT":
                return 0
            if command.strip() == "RING" and not data_mode:
                os.write(fd, b"\r\nRING\r\n")
                os.write(fd, b"\r\nCONNECT 9600\r\n")
                data_mode = True
                line = b""
                say("CONNECTED")
        if relay is not None and relay in ready:
            try:
                chunk = os.read(relay, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                watched.remove(relay)
                relay = None
            elif data_mode:
                os.write(fd, chunk)
            # In command mode the caller is not connected: its bytes are lost.
        if fd in ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                return 0
            if not chunk:
                return 0
            if data_mode:
                # The escape comes on its own after a guard time.
                if chunk.startswith(b"+++"):
                    data_mode = False
                    say("COMMAND MODE")
                    chunk = chunk[3:]
                    say("CMD +++")
                    if chunk.startswith(b"\r"):
                        chunk = chunk[1:]
                else:
                    if relay is not None:
                        os.write(relay, chunk)
                    continue
            for byte in chunk:
                if byte == 0x0A:
                    continue
                if byte != 0x0D:
                    # A command is text: other bytes (what a line in data
                    # mode would carry) are noise that no command survives.
                    line = line + bytes([byte]) if 0x20 <= byte < 0x7F else b""
                    continue
                text = line.decode("latin-1")
                line = b""
                if not text:
                    continue
                say("CMD " + text)
                if text.startswith("+++") or silent:
                    continue
                if text.upper().startswith("AT"):
                    os.write(fd, b"\r\nOK\r\n")


if __name__ == "__main__":
    sys.exit(main())
