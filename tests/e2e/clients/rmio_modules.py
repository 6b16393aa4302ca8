"""Plays the remote I/O modules on a serial line: the input module at
address 01 answers "#01" with the given replies in turn (the last one
repeats), the output module at address 02 answers "#02..." with "!02".
Prints "ready", then every command it receives, one a line.

usage: rmio_modules.py DEVICE REPLY [REPLY...]
"""
import os
import sys
import tty


def main():
    device, replies = sys.argv[1], sys.argv[2:]
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    print("ready", flush=True)
    line = b""
    served = 0
    while True:
        c = os.read(fd, 1)
        if not c:
            return
        if c != b"\r":
            line += c
            continue
        cmd, line = line.decode("latin-1"), b""
        if cmd.startswith("#01"):
            reply = replies[min(served, len(replies) - 1)]
            served += 1
        elif cmd.startswith("#02"):
            reply = "!02"
        else:
            continue
        os.write(fd, reply.encode() + b"\r")
        print(cmd, flush=True)


if __name__ == "__main__":
    main()
