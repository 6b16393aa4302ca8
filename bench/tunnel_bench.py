#!/usr/bin/python3
"""Tunnel benchmark: throughput TCP -> serial -> TCP through a PTY loop as a
fraction of the line rate; at 921600 baud, writers that keep the line full
(no pacing) on COM3's PTY, on the TCP client and on both at once, each
direction checked byte for byte; host CPU per MiB of a paced transfer (TCP
input in 10 ms chunks at the line rate, echoed back on the PTY) through the module and,
in the same run, through ser2net on the same kind of PTY loop; all eight
ports of the 8port profile streaming at 115200 at once (the half-duplex
COM2 one direction at a time); and the round-trip latency of a single byte
through the module and through ser2net. CPU figures
are the serving process's own CPU time (/proc/PID/schedstat), not wall
clock, so the load of other processes changes them little. Prints its
figures; never fails on noise.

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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
from benchlib import cpu_seconds, gwtest  # noqa: E402

PORT = 3  # COM3: an external UART
# COM2 is the processor's serial channel 1 on its RS-485 transceiver on every
# profile (serial/com2.cpp, platform/devices/rs485_line.h): half duplex, so an
# echo behind it cannot stream both ways at once. Bytes from the line wait
# while it transmits, the echo's writes fill the PTY, and the echo, blocked,
# stops taking the output that keeps the line transmitting.
HALF_DUPLEX = (2,)
PING_COUNT = 200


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


def open_raw(path, nonblocking=False):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | (os.O_NONBLOCK if nonblocking else 0))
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


def looped(sock):
    """The flow of a connection whose bytes come back on it (an echo behind
    the port): (write, the end written, the end read, read)."""
    return sock.send, sock, sock, sock.recv


def paced_pump(flows, nbytes, baud, chunk_s=0.01):
    """Writes nbytes on every flow (write, the end written, the end read,
    read; a PTY's descriptor non-blocking) in chunks every chunk_s at 97% of
    the line rate and reads them at its far end; returns (seconds, [whether
    each flow's data arrived intact])."""
    chunk = max(1, int(baud / 10.0 * 0.97 * chunk_s))
    payloads = [os.urandom(nbytes) for _ in flows]
    sent = [0] * len(flows)
    got = [bytearray() for _ in flows]
    socks = {end for f in flows for end in f[1:3] if isinstance(end, socket.socket)}
    for s in socks:
        s.setblocking(False)
    readers = {f[2]: i for i, f in enumerate(flows)}
    start = time.monotonic()
    next_send = start
    last_progress = start
    while any(len(g) < nbytes for g in got):
        now = time.monotonic()
        if now >= next_send:
            for i, f in enumerate(flows):
                if sent[i] < nbytes:
                    try:
                        sent[i] += f[0](payloads[i][sent[i]:sent[i] + chunk])
                    except BlockingIOError:
                        pass
            next_send += chunk_s
        r, _, _ = select.select(list(readers), [], [], max(0.0, next_send - time.monotonic()))
        for end in r:
            i = readers[end]
            try:
                data = flows[i][3](65536)
            except BlockingIOError:
                continue
            if not data:
                return time.monotonic() - start, [False] * len(flows)
            got[i] += data
            last_progress = time.monotonic()
        if time.monotonic() - last_progress > 10:
            break
    elapsed = time.monotonic() - start
    for s in socks:
        s.setblocking(True)
    return elapsed, [bytes(g) == p for g, p in zip(got, payloads)]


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


def module_run(bin_dir, baud, nbytes, paced_bytes):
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
            # Warm-up, the throughput run, then the paced run for the CPU figure.
            pump(sock, 4096)
            elapsed, ok = pump(sock, nbytes)
            cpu0 = cpu_seconds(img.proc.pid)
            _, paced_ok = paced_pump([looped(sock)], paced_bytes, baud)
            cpu = (cpu_seconds(img.proc.pid) - cpu0) / (paced_bytes / 1048576.0)
            ok = ok and all(paced_ok)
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


def unpaced_run(bin_dir, baud, nbytes):
    """Writers that keep the line full: serial -> TCP alone, TCP -> serial
    alone, then both at once. Returns [(name, {direction: (B/s, intact)})]."""
    state = tempfile.mkdtemp(prefix="gw-bench-")
    gwtest.write_settings(state, op_mode=0, com={PORT: (baud, 8, 0, 1)}, port_modes={PORT: 0})
    gwtest.BIN_DIR = bin_dir
    img = gwtest.Image("gw-pab4", state_dir=state)
    results = []
    with img:
        img.wait_port(10000 + PORT)
        fd = os.open(os.path.join(state, "com%d" % PORT), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(fd)
        sock = connect(img.port(10000 + PORT))
        sock.setblocking(False)
        try:
            ways = {"serial -> TCP": (lambda b: os.write(fd, b), fd, sock.recv, sock),
                    "TCP -> serial": (sock.send, sock, lambda n: os.read(fd, n), fd)}
            sock.send(b"x")  # the connection is accepted and in the tunnel
            select.select([fd], [], [], 10)
            os.read(fd, 16)
            for case in (["serial -> TCP"], ["TCP -> serial"], ["serial -> TCP", "TCP -> serial"]):
                results.append((" + ".join(case), stream_at_once([ways[w] for w in case], case, nbytes)))
        finally:
            sock.close()
            os.close(fd)
    shutil.rmtree(state, ignore_errors=True)
    return results


def stream_at_once(ways, names, nbytes):
    """Every way writes nbytes as fast as its far end takes them and reads the
    other end: {name: (bytes per second, intact)}."""
    out = {}

    def run(name, write, writable, read, readable):
        payload, got = os.urandom(nbytes), bytearray()

        def sender():
            view = memoryview(payload)
            while view:
                try:
                    view = view[write(view[:65536]):]
                except BlockingIOError:
                    select.select([], [writable], [], 0.5)
        threading.Thread(target=sender, daemon=True).start()
        start = last = time.monotonic()
        while len(got) < nbytes and time.monotonic() - last < 10:
            if select.select([readable], [], [], 0.5)[0]:
                try:
                    chunk = read(65536)
                except BlockingIOError:
                    continue
                if not chunk:
                    break
                got += chunk
                last = time.monotonic()
        out[name] = (len(got) / (last - start) if last > start else 0.0, bytes(got) == payload)

    threads = [threading.Thread(target=run, args=(n,) + w) for n, w in zip(names, ways)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def ser2net_run(baud, paced_bytes, latency):
    """Host CPU per MiB of ser2net on the paced transfer, and (when latency)
    the single-byte round trip: (cpu, ok, (median, p90))."""
    exe = shutil.which("ser2net")
    if not exe:
        return None, None, (None, None)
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
    cpu, ok, result = None, None, (None, None)
    try:
        sock = connect(port)
        time.sleep(0.2)
        pump(sock, 4096)
        cpu0 = cpu_seconds(proc.pid)
        _, (ok,) = paced_pump([looped(sock)], paced_bytes, baud)
        cpu = (cpu_seconds(proc.pid) - cpu0) / (paced_bytes / 1048576.0)
        if latency:
            result = ping(sock)
        sock.close()
    except OSError:
        pass
    finally:
        echo.stop = True
        proc.terminate()
        proc.wait(5)
        echo.join(1)
        os.close(master)
        os.close(slave)
        os.unlink(conf.name)
    return cpu, ok, result


def to_serial(sock, fd):
    """The flow TCP -> serial: written on the connection, read on the port's PTY."""
    return sock.send, sock, fd, lambda n: os.read(fd, n)


def from_serial(fd, sock):
    """The flow serial -> TCP: written on the port's PTY, read on the connection."""
    return lambda b: os.write(fd, b), fd, sock, sock.recv


def eight_ports(bin_dir, baud, nbytes):
    """All eight ports of the 8port profile streaming at once, each
    full-duplex port through an echo and the half-duplex ones TCP -> serial,
    then the half-duplex ones serial -> TCP alone: the module's CPU as a
    share of one core while all stream, and {(port, way): data intact}."""
    ports = range(1, 9)
    state = tempfile.mkdtemp(prefix="gw-bench-")
    gwtest.write_settings(state, op_mode=0, com={p: (baud, 8, 0, 1) for p in ports},
                          port_modes={p: 0 for p in ports})
    gwtest.BIN_DIR = bin_dir
    img = gwtest.Image("gw-pab4", board_args=["--board", "8port"], state_dir=state)
    fds, echoes, socks = {}, [], {}
    with img:
        try:
            for p in ports:
                img.wait_port(10000 + p)
            for p in ports:
                fds[p] = open_raw(os.path.join(state, "com%d" % p), nonblocking=p in HALF_DUPLEX)
                if p not in HALF_DUPLEX:
                    echoes.append(Echo(fds[p]))
                    echoes[-1].start()
                socks[p] = connect(img.port(10000 + p))
            flows = {}
            for p in ports:
                way = "TCP -> serial" if p in HALF_DUPLEX else "echoed"
                flows[(p, way)] = to_serial(socks[p], fds[p]) if p in HALF_DUPLEX else looped(socks[p])
                paced_pump([flows[(p, way)]], 1024, baud)  # the connection is in the tunnel
            cpu0, t0 = cpu_seconds(img.proc.pid), time.monotonic()
            _, ok = paced_pump(list(flows.values()), nbytes, baud)
            share = (cpu_seconds(img.proc.pid) - cpu0) / (time.monotonic() - t0)
            intact = dict(zip(flows, ok))
            for p in HALF_DUPLEX:
                _, (intact[(p, "serial -> TCP")],) = paced_pump([from_serial(fds[p], socks[p])], nbytes, baud)
        finally:
            for s in socks.values():
                s.close()
            for e in echoes:
                e.stop = True
                e.join(1)
            for fd in fds.values():
                os.close(fd)
    shutil.rmtree(state, ignore_errors=True)
    return share, intact


def fmt(v, unit=""):
    return "n/a" if v is None else "%.3f%s" % (v, unit)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir")
    ap.add_argument("--mib", type=float, default=1.0)
    args = ap.parse_args()
    args.bin_dir = benchlib.use_bin_dir(args.bin_dir)
    nbytes = int(args.mib * 1024 * 1024)
    print("tunnel benchmark: COM%d, %d bytes each way per rate, image %s" % (PORT, nbytes, args.bin_dir))
    print("host CPU: the serving process's CPU time per MiB of a paced transfer (10 ms chunks at the line rate)")
    module_latency = None
    ser2net_latency = (None, None)
    for baud in (115200, 921600):
        n = nbytes if baud == 921600 else max(nbytes // 4, 65536)
        paced = max(n // 2, 65536) if baud == 115200 else n
        try:
            elapsed, ok, cpu, median, p90, eager = module_run(args.bin_dir, baud, n, paced)
        except Exception as e:  # report, never fail
            print("  %7d baud: run failed: %s" % (baud, e))
            continue
        line_rate = baud / 10.0  # bytes per second, 8N1
        rate = n / elapsed if elapsed > 0 else 0
        print("  %7d baud: %8.0f B/s = %5.1f%% of line rate, %s" %
              (baud, rate, 100.0 * rate / line_rate, "data intact" if ok else "DATA MISMATCH"))
        ref_cpu, ref_ok, lat = ser2net_run(baud, paced, baud == 115200)
        if baud == 115200:
            ser2net_latency = lat
        if baud == 115200:
            ratio = " = %.2f times ser2net's" % (cpu / ref_cpu) if cpu and ref_cpu else ""
            aim = "aim: at most 1.5 times ser2net's"
        else:
            ratio, aim = "", "aim: at most 1 s"
        print("  %7d baud: host CPU per MiB: module %s, ser2net %s%s%s (%s)" %
              (baud, fmt(cpu, " s"), fmt(ref_cpu, " s"), ratio, "" if ref_ok in (None, True) else " DATA MISMATCH", aim))
        if median is not None:
            module_latency = eager[0] if eager[0] is not None else median
            print("  %7d baud: single-byte round trip through the module: median %s, p90 %s (automatic idle time-out)" %
                  (baud, fmt(median, " ms"), fmt(p90, " ms")))
            print("  %7d baud: single-byte round trip through the module: median %s, p90 %s (command 32: every byte)" %
                  (baud, fmt(eager[0], " ms"), fmt(eager[1], " ms")))
    try:
        for case, flows in unpaced_run(args.bin_dir, 921600, max(nbytes, 1 << 20)):
            for name, (rate, ok) in sorted(flows.items()):
                print("   921600 baud, unpaced writers (%s): %s %8.0f B/s = %5.1f%% of line rate, %s" %
                      (case, name, rate, 100.0 * rate / 92160.0, "data intact" if ok else "DATA LOST OR CHANGED"))
    except Exception as e:  # report, never fail
        print("   921600 baud, unpaced writers: run failed: %s" % e)
    median, p90 = ser2net_latency
    print("   115200 baud: single-byte round trip through ser2net:    median %s, p90 %s" %
          (fmt(median, " ms"), fmt(p90, " ms")))
    if module_latency is not None and median is not None:
        print("  latency difference module (every byte) - ser2net: %+.3f ms (aim: within 1 ms)" %
              (module_latency - median))
    try:
        share, intact = eight_ports(args.bin_dir, 115200, max(nbytes // 8, 32768))
        bad = ["COM%d %s" % key for key, ok in sorted(intact.items()) if not ok]
        print("  8port profile, all eight ports at 115200 at once (half-duplex COM2 TCP -> serial, then serial -> TCP "
              "alone): module CPU %.1f%% of one core, %s (aim: under 25%%)" %
              (100.0 * share, "DATA MISMATCH on " + ", ".join(bad) if bad else "data intact"))
    except Exception as e:
        print("  8port profile: run failed: %s" % e)
    return 0


if __name__ == "__main__":
    sys.exit(main())
