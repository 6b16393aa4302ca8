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

import benchlib
from benchlib import cpu_seconds, gwtest

SIZE = 64 * 1024


def main():
    from filexfer import FileClient
    benchlib.use_bin_dir(sys.argv[1] if len(sys.argv) > 1 else None)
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
