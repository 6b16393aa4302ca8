#!/usr/bin/env python3
"""Server benchmark: the runner's host CPU while idle with all listeners open,
and command-port round trips per second for command 30 with 1 and 8 clients.

usage: bench/server_bench.py [BIN_DIR] (default: build-rel, else build-test)

Prints its figures. Exits 1 only when idle CPU is over the limit in two
measurements, so that one noisy sample on a busy machine does not fail it."""
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
IDLE_SECONDS = 10
ROUND_TRIP_SECONDS = 3
IDLE_LIMIT = 2.0  # percent of one core


def bin_dir():
    if len(sys.argv) > 1:
        return sys.argv[1]
    for d in ("build-rel", "build-test", "build"):
        if os.path.exists(os.path.join(ROOT, d, "gw-pab4")):
            return os.path.join(ROOT, d)
    sys.exit("no gw-pab4 binary found; build one or give its directory")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_cpu_percent(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return 100.0 * (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def client_loop(port, stop, counts, i):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    n = 0
    while not stop.is_set():
        s.sendall(b"30ping\r\n")
        got = b""
        while len(got) < 6:
            chunk = s.recv(64)
            if not chunk:
                raise RuntimeError("connection closed")
            got += chunk
        n += 1
    counts[i] = n
    s.close()


def round_trips(port, clients, seconds):
    stop = threading.Event()
    counts = [0] * clients
    threads = [threading.Thread(target=client_loop, args=(port, stop, counts, i)) for i in range(clients)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    return sum(counts) / (time.monotonic() - t0)


def main():
    os.environ["GW_BIN_DIR"] = bin_dir()
    import gwtest

    image = gwtest.Image("gw-pab4")
    image.start()
    try:
        for p in (10000, 10001, 10002, 502, 80, 23):
            image.wait_port(p)
        time.sleep(1)  # let the start-up settle
        idle = idle_cpu_percent(image.proc.pid, IDLE_SECONDS)
        print("idle CPU over %d s with all listeners open: %.2f%% of one core" % (IDLE_SECONDS, idle))
        if idle >= IDLE_LIMIT:
            idle = min(idle, idle_cpu_percent(image.proc.pid, IDLE_SECONDS))
            print("idle CPU, measured again: %.2f%% of one core" % idle)
        for clients in (1, 8):
            rate = round_trips(image.port(10000), clients, ROUND_TRIP_SECONDS)
            print("command 30 round trips with %d client%s: %.0f per second" % (clients, "s" * (clients > 1), rate))
    finally:
        image.stop()
        shutil.rmtree(image.state_dir, ignore_errors=True)
    print("binaries: %s" % os.environ["GW_BIN_DIR"])
    if idle >= IDLE_LIMIT:
        print("FAIL: idle CPU is not under %.0f%% of one core" % IDLE_LIMIT)
        return 1
    print("PASS: idle CPU under %.0f%% of one core" % IDLE_LIMIT)
    return 0


if __name__ == "__main__":
    sys.exit(main())
