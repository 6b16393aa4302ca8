#!/usr/bin/env python3
"""File download benchmark: a 64 KiB file into flash disk A over command 33,
in blocks of 1456 bytes, against gw-pab4. Prints the wall time, the rate and
the runner's host CPU for it (the board's paced clock, not the host, sets the
rate: every byte is one program cycle with its status polls).

usage: bench/download_bench.py [BIN_DIR] (default: build-rel, else build-test)"""
import os
import shutil
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
SIZE = 64 * 1024


def bin_dir():
    if len(sys.argv) > 1:
        return sys.argv[1]
    for d in ("build-rel", "build-test", "build"):
        if os.path.exists(os.path.join(ROOT, d, "gw-pab4")):
            return os.path.join(ROOT, d)
    sys.exit("no gw-pab4 binary found; build one or give its directory")


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    import gwtest
    from filexfer import FileClient
    gwtest.BIN_DIR = bin_dir()
    img = gwtest.Image()
    try:
        img.start()
        img.wait_port(10000)
        data = os.urandom(SIZE)
        cpu0, t0 = cpu_seconds(img.proc.pid), time.monotonic()
        with FileClient("127.0.0.1", img.port(10000), timeout=120) as c:
            replies = c.download("bench.bin", data)
        wall, cpu = time.monotonic() - t0, cpu_seconds(img.proc.pid) - cpu0
        ok = replies[-1].endswith("File download OK.\n")
        print("download of %d KiB: %s, %.2f s, %.1f KiB/s, host CPU %.2f s" %
              (SIZE // 1024, "OK" if ok else "FAILED " + replies[-1].strip(), wall, SIZE / 1024 / wall, cpu))
    finally:
        img.stop()
        shutil.rmtree(img.state_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
