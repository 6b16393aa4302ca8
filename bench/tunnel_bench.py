#!/usr/bin/python3
"""Tunnel benchmark: throughput TCP -> serial -> TCP through a PTY loop as a
fraction of the line rate, host CPU per MiB moved, and the round-trip
latency of a single byte through the module and through ser2net serving the
same kind of PTY loop. Prints its figures; never fails on noise.

Usage: bench/tunnel_bench.py [--bin-dir DIR] [--mib N]
"""
import argparse
import os
import pty
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import gwtest  # noqa: E402

PORT = 3  # COM3: an external UART
PING_COUNT = 200


def clock_ticks():
    return os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / clock_ticks()


class Echo(threading.Thread):
    """Sends back everything that arrives on a serial device (the far end of
    the loop)."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd = fd
        self.stop = False

    def run(self):
        while not self.stop:
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if not r:
                continue
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return
            while data:
                try:
                    n = os.write(self.fd, data)
                except BlockingIOError:
                    select.select([], [self.fd], [], 0.1)
                    continue
                except OSError:
                    return
                data = data[n:]


def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd


def connect(port, timeout=10.0):
    end = time.monotonic() + timeout
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return s
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


def pump(sock, nbytes):
    """Sends nbytes of a pattern and reads them back; returns (seconds, ok)."""
    payload = os.urandom(nbytes)
    got = bytearray()
    sock.setblocking(False)
    sent = 0
    start = time.monotonic()
    last_progress = start
    while len(got) < nbytes:
        wlist = [sock] if sent < nbytes else []
        r, w, _ = select.select([sock], wlist, [], 1.0)
        if w:
            try:
                sent += sock.send(payload[sent:sent + 65536])
            except BlockingIOError:
                pass
        if r:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
            last_progress = time.monotonic()
        if time.monotonic() - last_progress > 10:
            break
    elapsed = time.monotonic() - start
    sock.setblocking(True)
    return elapsed, bytes(got) == payload


def ping(sock, count=PING_COUNT):
    """Median and 90th percentile round trip of one byte, in milliseconds."""
    times = []
    sock.settimeout(2.0)
    for i in range(count):
        b = bytes([i & 0xFF])
        t0 = time.perf_counter()
        sock.sendall(b)
        try:
            r = sock.recv(16)
        except socket.timeout:
            continue
        times.append((time.perf_counter() - t0) * 1000.0)
        if r != b:
            time.sleep(0.05)
            try:
                sock.setblocking(False)
                sock.recv(65536)
            except BlockingIOError:
                pass
            sock.settimeout(2.0)
    if not times:
        return None, None
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.9) - 1]


def module_run(bin_dir, baud, nbytes):
    state = tempfile.mkdtemp(prefix="gw-bench-")
    gwtest.write_settings(state, op_mode=0, com={PORT: (baud, 8, 0, 1)}, port_modes={PORT: 0})
    gwtest.BIN_DIR = bin_dir
    img = gwtest.Image("gw-pab4", state_dir=state)
    with img:
        img.wait_port(10000 + PORT)
        fd = open_raw(os.path.join(state, "com%d" % PORT))
        echo = Echo(fd)
        echo.start()
        try:
            sock = connect(img.port(10000 + PORT))
            # Warm-up, then the measured run.
            pump(sock, 4096)
            cpu0 = cpu_seconds(img.proc.pid)
            elapsed, ok = pump(sock, nbytes)
            cpu = cpu_seconds(img.proc.pid) - cpu0
            median, p90 = ping(sock) if baud == 115200 else (None, None)
            eager = (None, None)
            if baud == 115200:
                gwtest.command(img, "32%d1" % PORT)  # forward every byte as it is read
                eager = ping(sock)
            sock.close()
        finally:
            echo.stop = True
            echo.join(1)
            os.close(fd)
    shutil.rmtree(state, ignore_errors=True)
    return elapsed, ok, cpu, median, p90, eager


def ser2net_run(baud):
    exe = shutil.which("ser2net")
    if not exe:
        return None, None
    master, slave = pty.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    slave_path = os.ttyname(slave)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf = tempfile.NamedTemporaryFile("w", suffix=".yaml", delete=False)
    conf.write("connection: &bench\n  accepter: tcp,127.0.0.1,%d\n  connector: serialdev,%s,%dn81,local\n"
               "  options:\n    kickolduser: true\n" % (port, slave_path, baud))
    conf.close()
    proc = subprocess.Popen([exe, "-n", "-d", "-c", conf.name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    echo = Echo(master)
    echo.start()
    try:
        sock = connect(port)
        time.sleep(0.2)
        result = ping(sock)
        sock.close()
    except OSError:
        result = (None, None)
    finally:
        echo.stop = True
        proc.terminate()
        proc.wait(5)
        echo.join(1)
        os.close(master)
        os.close(slave)
        os.unlink(conf.name)
    return result


def fmt(v, unit=""):
    return "n/a" if v is None else "%.3f%s" % (v, unit)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", default=os.environ.get("GW_BIN_DIR", os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build")))
    ap.add_argument("--mib", type=float, default=1.0)
    args = ap.parse_args()
    nbytes = int(args.mib * 1024 * 1024)
    print("tunnel benchmark: COM%d, %d bytes each way per rate, image %s" % (PORT, nbytes, args.bin_dir))
    module_latency = None
    for baud in (115200, 921600):
        n = nbytes if baud == 921600 else max(nbytes // 4, 65536)
        try:
            elapsed, ok, cpu, median, p90, eager = module_run(args.bin_dir, baud, n)
        except Exception as e:  # report, never fail
            print("  %7d baud: run failed: %s" % (baud, e))
            continue
        line_rate = baud / 10.0  # bytes per second, 8N1
        rate = n / elapsed if elapsed > 0 else 0
        print("  %7d baud: %8.0f B/s = %5.1f%% of line rate, %s, host CPU %.3f s per MiB" %
              (baud, rate, 100.0 * rate / line_rate, "data intact" if ok else "DATA MISMATCH",
               cpu / (n / 1048576.0)))
        if median is not None:
            module_latency = eager[0] if eager[0] is not None else median
            print("  %7d baud: single-byte round trip through the module: median %s, p90 %s (automatic idle time-out)" %
                  (baud, fmt(median, " ms"), fmt(p90, " ms")))
            print("  %7d baud: single-byte round trip through the module: median %s, p90 %s (command 32: every byte)" %
                  (baud, fmt(eager[0], " ms"), fmt(eager[1], " ms")))
    median, p90 = ser2net_run(115200)
    print("   115200 baud: single-byte round trip through ser2net:    median %s, p90 %s" %
          (fmt(median, " ms"), fmt(p90, " ms")))
    if module_latency is not None and median is not None:
        print("  latency difference module (every byte) - ser2net: %+.3f ms (aim: within 1 ms)" %
              (module_latency - median))
    return 0


if __name__ == "__main__":
    sys.exit(main())
