#!/usr/bin/python3
"""Network benchmark: the same gw-pab4 on --net host (the kit on host
sockets) and on --net slirp (the kit on frames through the controller model
and its driver), in one run: Modbus/TCP requests per second on port 502,
command-port round trips per second (command 30), and 1 MiB through the
serial tunnel at 921600 baud, TCP -> COM3 and then COM3 -> TCP. Prints each
figure with the frame path's share of the host path (aim: 0.5 or more).
Never fails on noise.

Usage: bench/net_bench.py [--bin-dir DIR] [--seconds S] [--mib N]
"""
import argparse
import os
import select
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402
import tunnel_bench  # noqa: E402
from benchlib import gwtest, recv_at_least  # noqa: E402

PORT = 3
BAUD = 921600


def offset():
    """Ports free for the module, with UDP 52520 still inside the port range."""
    for _ in range(200):
        off = gwtest.free_offset()
        if off + 52520 < 65536:
            return off
    raise RuntimeError("no free port offset")


def modbus_rate(port, seconds):
    s = tunnel_bench.connect(port)
    req = struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 0, 10)
    n, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        s.sendall(req)
        recv_at_least(s, 9 + 20)
        n += 1
    s.close()
    return n / seconds


def command_rate(port, seconds):
    s = tunnel_bench.connect(port)
    n, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        s.sendall(b"30ping\r\n")
        recv_at_least(s, 6, 64)
        n += 1
    s.close()
    return n / seconds


def read_fd(f):
    r, _, _ = select.select([f], [], [], 0.5)
    if not r:
        return b""
    return f.recv(65536) if isinstance(f, socket.socket) else os.read(f, 65536)


def write_fd(fd, data):
    while data:
        select.select([], [fd], [], 0.5)
        try:
            data = data[os.write(fd, data[:4096]):]
        except BlockingIOError:
            pass


def one_way(send, receive, nbytes):
    """Bytes per second of nbytes sent by a thread and read back whole on the
    other side; None when they did not arrive intact within the time limit."""
    payload = os.urandom(nbytes)
    got = bytearray()
    t = threading.Thread(target=send, args=(payload,), daemon=True)
    start = time.monotonic()
    t.start()
    last = start
    while len(got) < nbytes and time.monotonic() - last < 10:
        chunk = receive()
        if chunk:
            got += chunk
            last = time.monotonic()
    elapsed = time.monotonic() - start
    t.join(10)
    return nbytes / elapsed if bytes(got) == payload else None


def run_mode(bin_dir, net, seconds, nbytes):
    state = tempfile.mkdtemp(prefix="gw-netbench-")
    gwtest.write_settings(state, op_mode=0, com={PORT: (BAUD, 8, 0, 1)}, port_modes={PORT: 0})
    gwtest.BIN_DIR = bin_dir
    board = [] if net == "host" else ["--net", net]
    fw = [] if net == "host" else ["/DHCP=1"]
    img = gwtest.Image("gw-pab4", board_args=board, fw_args=fw, state_dir=state, offset=offset())
    out = {}
    try:
        with img:
            img.wait_port(10000 + PORT, timeout=30)
            out["modbus"] = modbus_rate(img.port(502), seconds)
            out["command"] = command_rate(img.port(10000), seconds)
            fd = tunnel_bench.open_raw(os.path.join(state, "com%d" % PORT))
            try:
                sock = tunnel_bench.connect(img.port(10000 + PORT))
                sock.settimeout(None)
                out["to_serial"] = one_way(lambda d: sock.sendall(d), lambda: read_fd(fd), nbytes)
                out["from_serial"] = one_way(lambda d: write_fd(fd, d), lambda: read_fd(sock), nbytes)
                sock.close()
            finally:
                os.close(fd)
    finally:
        shutil.rmtree(state, ignore_errors=True)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--mib", type=float, default=1.0)
    args = ap.parse_args()
    args.bin_dir = benchlib.use_bin_dir(args.bin_dir)
    nbytes = int(args.mib * 1048576)
    print("network benchmark: gw-pab4 on --net host and --net slirp, %.0f s per rate, %d bytes each way through "
          "COM%d at %d baud" % (args.seconds, nbytes, PORT, BAUD))
    results = {}
    for net in ("host", "slirp"):
        try:
            results[net] = run_mode(args.bin_dir, net, args.seconds, nbytes)
        except Exception as e:  # report, never fail
            print("  --net %s: run failed: %s" % (net, e))
            results[net] = {}
    rows = [("modbus", "Modbus/TCP requests/s"), ("command", "command-port round trips/s"),
            ("to_serial", "tunnel TCP -> COM3 B/s"), ("from_serial", "tunnel COM3 -> TCP B/s")]
    for key, label in rows:
        h, f = results["host"].get(key), results["slirp"].get(key)
        share = "%.2f" % (f / h) if h and f else "-"
        print("  %-30s host %10s  slirp %10s  frames/host %s (aim >= 0.5)" %
              (label, "%.0f" % h if h else "-", "%.0f" % f if f else "-", share))


if __name__ == "__main__":
    main()
