#!/usr/bin/env python3
"""Gateway benchmark: Modbus/TCP -> gw-pab4 -> COM3 (gateway port at 115200 and
at 9600 baud, its PTY) -> a pymodbus RTU slave process, read-holding-registers
of 10 registers, one request at a time on one connection. Prints round trips
per second and the median latency beside the line-time limit: the bytes of
request and reply at the baud rate plus the two RTU gaps of 3.5 characters,
and the host's load average beside the ratio.
The reference image serves one of its five ports per main-loop pass. Never
fails on noise.

Usage: bench/gateway.py [BUILD_DIR] [SECONDS]   (default: build-rel, build-test or build; 5 s)"""
import os
import socket
import statistics
import struct
import subprocess
import sys
import time

import benchlib
from benchlib import ROOT, gwtest

BUILD = benchlib.use_bin_dir(sys.argv[1] if len(sys.argv) > 1 else None)
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0

BAUDS = (115200, 9600)
REGISTERS = 10
UNIT = 2
SLAVE = os.path.join(ROOT, "tests", "e2e", "clients", "rtu_slave.py")
BITS_PER_CHAR = 10  # start, 8 data, stop


def line_time(baud):
    """Seconds on the line for one round trip."""
    request = 8  # unit, code, start, count, CRC
    reply = 5 + 2 * REGISTERS  # unit, code, byte count, registers, CRC
    chars = request + reply + 2 * 3.5
    return chars * BITS_PER_CHAR / baud


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise OSError("connection closed")
        data += chunk
    return data


def measure(port):
    latencies, errors, tid = [], 0, 0
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        end = time.monotonic() + SECONDS
        while time.monotonic() < end:
            tid = (tid + 1) & 0xFFFF
            frame = struct.pack(">HHHBBHH", tid, 0, 6, UNIT, 3, 0, REGISTERS)
            t0 = time.perf_counter()
            s.sendall(frame)
            try:
                head = recv_exact(s, 6)
                rtid, _, length = struct.unpack(">HHH", head)
                body = recv_exact(s, length)
            except socket.timeout:
                errors += 1
                continue
            latencies.append(time.perf_counter() - t0)
            if rtid != tid or body[:3] != bytes([UNIT, 3, 2 * REGISTERS]):
                errors += 1
    return latencies, errors


def slave_alone(baud):
    """Median reply time of the RTU slave on a bare PTY pair (no baud pacing)."""
    import select
    import tty
    master, peer = os.openpty()
    tty.setraw(master)
    tty.setraw(peer)
    slave = subprocess.Popen(["/usr/bin/python3", SLAVE, os.ttyname(peer), str(baud), str(UNIT)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        slave.stdout.readline()
        time.sleep(0.5)
        request = gwtest.rtu_frame(bytes([UNIT, 3, 0, 0, 0, REGISTERS]))
        times = []
        for _ in range(200):
            t0, got = time.perf_counter(), b""
            os.write(master, request)
            while len(got) < 5 + 2 * REGISTERS and select.select([master], [], [], 1)[0]:
                got += os.read(master, 256)
            times.append(time.perf_counter() - t0)
        return statistics.median(times)
    finally:
        slave.kill()
        slave.wait()
        os.close(master)
        os.close(peer)


def start(img, baud):
    img.start()
    img.wait_port(502)
    if gwtest.set_port_mode(img, 1, baud, mode=0) is None:
        raise RuntimeError("port 502 does not answer")
    for port in (2, 4, 5):
        gwtest.set_port_mode(img, port, baud, mode=0)
    gwtest.set_port_mode(img, 3, baud, mode=1, timeout_ms=200 if baud > 19200 else 500)
    slave = subprocess.Popen(["/usr/bin/python3", SLAVE, os.path.join(img.state_dir, "com3"), str(baud), str(UNIT)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    slave.stdout.readline()
    time.sleep(0.5)
    return slave


def run(baud):
    img = gwtest.Image("gw-pab4", fw_args=["/COM3=%d,8,n,1" % baud])
    slave = None
    try:
        slave = start(img, baud)
        measure(img.port(502))  # warm-up
        latencies, errors = measure(img.port(502))
        limit = line_time(baud)
        print("Gateway Modbus/TCP -> RTU at %d baud, read-holding-registers (%d), %.1f s" %
              (baud, REGISTERS, SECONDS))
        if not latencies:
            print("no replies (errors=%d)" % errors)
            return
        rps = len(latencies) / sum(latencies)
        median = statistics.median(latencies)
        print("%-22s %10s %14s" % ("", "round trips/s", "median ms"))
        print("%-22s %10.1f %14.2f" % ("measured", rps, median * 1000))
        print("%-22s %10.1f %14.2f" % ("line-time limit", 1 / limit, limit * 1000))
        print("measured / limit: %.2f (aim: 0.80 or more)   errors: %d   round trips: %d   load average: %.2f" %
              (rps * limit, errors, len(latencies), os.getloadavg()[0]))
        print("the RTU slave alone on a PTY pair: median %.2f ms per reply" % (slave_alone(baud) * 1000))
    except Exception as e:  # a benchmark reports, it does not fail
        print("benchmark incomplete: %s" % e)
    finally:
        if slave:
            slave.kill()
            slave.wait()
        img.stop()


def main():
    for baud in BAUDS:
        run(baud)
    return 0


if __name__ == "__main__":
    sys.exit(main())
