"""Download a file into a module's flash disk over the command port (command
33), block by block, the way the module takes it:

    33load <disk> <size>          -> "OK\\n"
    block 0: "33" + u16 0 + the 32-byte file header    -> "OK:block 0,File info\\n"
    block n: "33" + u16 n + u16 length + data (up to 1456 bytes)
                                  -> "OK:block=n,length\\n", after the last
                                     one "File download OK.\\n"

Also usable from the command line:

    python3 filexfer.py [--host H] [--port 10000] [--disk a|b] FILE [NAME]
"""
import argparse
import binascii
import os
import socket
import struct
import sys
import time

MAX_BLOCK = 1456
HEADER = struct.Struct("<H12sBBBBBBIHHHH")  # the flash disk's 32-byte file header


def header(name, size, crc, when=None):
    t = time.localtime(when)
    return HEADER.pack(0, name.encode()[:12], t.tm_year - 1980, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                       size, 0, 0, crc, 0xFFFF)


class FileClient:
    """One command-port connection that speaks command 33."""

    def __init__(self, host, port, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.timeout = timeout

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def reply(self, lines=1):
        """The next `lines` reply lines (each ends with LF)."""
        data = b""
        end = time.monotonic() + self.timeout
        while data.count(b"\n") < lines:
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode("latin-1")

    def ask(self, text, lines=1):
        self.send(b"33" + text.encode() + b"\r")
        return self.reply(lines)

    def block0(self, name, size, crc, raw=None):
        self.send(b"33" + struct.pack("<H", 0) + (raw if raw is not None else header(name, size, crc)))
        return self.reply()

    def block(self, number, data, lines=1):
        self.send(b"33" + struct.pack("<HH", number, len(data)) + data)
        return self.reply(lines)

    def download(self, name, data, disk="a", crc=None):
        """The whole download; returns the module's replies."""
        crc = binascii.crc_hqx(data, 0) if crc is None else crc
        replies = [self.ask("load %s %d" % (disk, len(data)))]
        if replies[-1] != "OK\n":
            return replies
        replies.append(self.block0(name, len(data), crc))
        if replies[-1] != "OK:block 0,File info\n":
            return replies
        number, done = 1, 0
        while True:
            part = data[done:done + MAX_BLOCK]
            done += len(part)
            last = done >= len(data)
            replies.append(self.block(number, part, 2 if last else 1))
            if not replies[-1].startswith("OK:block=") or last:
                return replies
            number += 1


def main():
    ap = argparse.ArgumentParser(description="Download a file into the module's flash disk.")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=10000, help="the command port")
    ap.add_argument("--disk", default="a", choices=["a", "b"])
    ap.add_argument("file")
    ap.add_argument("name", nargs="?", help="name on the flash disk (default: the file's, at most 12 characters)")
    args = ap.parse_args()
    try:
        with open(args.file, "rb") as f:
            data = f.read()
    except OSError as e:
        sys.exit("filexfer: cannot read %s: %s" % (args.file, e.strerror))
    name = args.name or os.path.basename(args.file)
    if len(name) > 12:
        sys.exit("a name on the flash disk has at most 12 characters: " + name)
    where = "%s:%d" % (args.host, args.port)
    try:
        with FileClient(args.host, args.port) as c:
            replies = c.download(name, data, args.disk)
    except ConnectionRefusedError:
        sys.exit("filexfer: %s refused the connection (is the module running, and is this its command port?)" % where)
    except ConnectionResetError:
        sys.exit("filexfer: %s reset the connection" % where)
    except socket.timeout:
        sys.exit("filexfer: no reply from %s" % where)
    except OSError as e:
        sys.exit("filexfer: %s: %s" % (where, e.strerror or e))
    sys.stdout.write("".join(replies))
    if replies[-1] == "":
        sys.exit("filexfer: %s closed the connection" % where)
    sys.exit(0 if replies[-1].endswith("File download OK.\n") else 1)


if __name__ == "__main__":
    main()
