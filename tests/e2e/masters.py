"""Helpers for the end-to-end tests of the master images: the report text
that an image prints on a PTY, Modbus peers in their own processes, mbpoll
against the module's port 502."""
import os
import select
import subprocess
import time

import gwtest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
RTU_SLAVE = os.path.join(HERE, "clients", "rtu_slave.py")
TCP_SLAVE = os.path.join(HERE, "clients", "tcp_slave.py")


class PtyText:
    """Everything an image writes on one of its serial PTYs, read as it comes."""

    def __init__(self, img, port):
        link = os.path.join(img.state_dir, "com%d" % port)
        gwtest.wait_for(lambda: os.path.islink(link), what="COM%d link" % port)
        self.fd = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.text = ""

    def read(self):
        while select.select([self.fd], [], [], 0)[0]:
            try:
                chunk = os.read(self.fd, 4096)
            except BlockingIOError:
                break
            if not chunk:
                break
            self.text += chunk.decode("latin-1")
        return self.text

    def wait_for(self, what, timeout=20.0, count=1):
        """Waits until `what` was printed `count` times; returns the text."""
        gwtest.wait_for(lambda: self.read().count(what) >= count, timeout, what=repr(what) + " on the PTY")
        return self.text

    def write(self, data):
        os.write(self.fd, data)

    def close(self):
        os.close(self.fd)


def start_peer(args):
    """A peer process that prints "ready" once it serves."""
    proc = subprocess.Popen([PYTHON] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = proc.stdout.readline()
    if line.strip() != b"ready":
        proc.kill()
        raise AssertionError("peer %r did not start: %r %r" % (args, line, proc.stderr.read()))
    return proc


def stop_peer(proc):
    proc.kill()
    proc.wait()
    proc.stdout.close()
    proc.stderr.close()


def mbpoll(img, kind, ref, count, *values, unit=1):
    """mbpoll once on the module's port 502 (kind: 0 coils, 1 discrete inputs,
    3 input registers, 4 holding registers, 0-based references); the values
    read, as integers, or the write's output."""
    cmd = ["mbpoll", "-m", "tcp", "-p", str(img.port(502)), "-a", str(unit), "-t", str(kind), "-0", "-r", str(ref),
           "-1", "-o", "2", "127.0.0.1"]
    if values:
        cmd += ["--"] + [str(v) for v in values]
    else:
        cmd[-1:-1] = ["-c", str(count)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise AssertionError("mbpoll failed: %s %s" % (out.stdout, out.stderr))
    if values:
        return out.stdout
    read = []
    for line in out.stdout.splitlines():
        line = line.strip()
        if line.startswith("["):
            read.append(int(line.split(":", 1)[1].split()[0]))
    return read


check_sanitizers = gwtest.check_sanitizers


def poll_until(fn, timeout=20.0, what="condition"):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        last = fn()
        if last:
            return last
        time.sleep(0.05)
    raise AssertionError("timed out waiting for %s (last %r)" % (what, last))
