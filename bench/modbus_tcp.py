#!/usr/bin/env python3
"""Modbus/TCP benchmark: read-holding-registers (10 registers) from a libmodbus
client with 1 and 8 connections, against gw-pab4 and against a reference server
built on libmodbus's modbus_reply, in the same run. Prints requests per second,
the median (p50) and 99th percentile (p99) round trip, and the module's ratios
to the reference (aims with one connection: req/s at least 1.0 times the
reference's, p99 at most twice its p99). Never fails on noise.

Usage: bench/modbus_tcp.py [BUILD_DIR] [SECONDS]   (default: build-rel, build-test or build; 3 s)"""
import os
import socket
import subprocess
import sys

import benchlib
from benchlib import ROOT, gwtest

BUILD = benchlib.use_bin_dir(sys.argv[1] if len(sys.argv) > 1 else None)
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0

BENCH = os.path.join(BUILD, "bench", "mb_bench")


def run_client(port, conns):
    out = subprocess.run([BENCH, "client", str(port), str(conns), str(SECONDS)], capture_output=True, text=True,
                         timeout=SECONDS + 60).stdout
    fields = dict(kv.split("=") for kv in out.split())
    return float(fields["rps"]), float(fields["median_us"]), float(fields["p99_us"]), int(fields["errors"])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    if not os.path.exists(BENCH):
        print("mb_bench not built (libmodbus-dev missing?): nothing measured")
        return 0
    image = gwtest.Image("gw-pab4")
    ref = None
    try:
        image.start()
        image.wait_port(502)
        module_port = image.port(502)
        ref_port = free_port()
        ref = subprocess.Popen([BENCH, "server", str(ref_port)], stdout=subprocess.PIPE, text=True)
        ref.stdout.readline()
        print("Modbus/TCP read-holding-registers (10), %.1f s per run" % SECONDS)
        print("%-6s %-10s %12s %10s %10s %8s" % ("conns", "server", "req/s", "p50 us", "p99 us", "errors"))
        for conns in (1, 8):
            results = {}
            for name, port in (("module", module_port), ("libmodbus", ref_port)):
                results[name] = run_client(port, conns)
                rps, med, p99, err = results[name]
                print("%-6d %-10s %12.0f %10.1f %10.1f %8d" % (conns, name, rps, med, p99, err))
            mod, ref_r = results["module"], results["libmodbus"]
            ratio = mod[0] / ref_r[0] if ref_r[0] else 0.0
            tail = mod[2] / ref_r[2] if ref_r[2] else 0.0
            aim = " (aims: req/s >= 1.00, p99 <= 2.00)" if conns == 1 else ""
            print("%-6d module/libmodbus: req/s %.2f, p99 %.2f%s" % (conns, ratio, tail, aim))
    except Exception as e:  # a benchmark reports, it does not fail
        print("benchmark incomplete: %s" % e)
    finally:
        if ref:
            ref.terminate()
            ref.wait()
        image.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
