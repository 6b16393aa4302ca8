"""A newcomer's first run without root: the set-up script needs no sudo when
nothing is missing and names the packages and the root command when it cannot
install them; the reference image on its defaults, run as an unprivileged
user in a network namespace of the test's own (so its default ports are free),
moves the listeners below 1024 by the documented rule, says so in one line,
prints where each service listens and serves on those ports."""
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import gwtest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SETUP_DEPS = os.path.join(ROOT, "scripts", "setup-deps")
AS_NOBODY = [shutil.which("setpriv") or "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--inh-caps=-all"]
MOVED = "gw-pab4: ports below 1024 need privileges here: those listeners move to port + 8000"


def unprivileged():
    """The command prefix that runs a program as a user without root."""
    return AS_NOBODY if os.geteuid() == 0 else []


class SetupDeps(unittest.TestCase):
    def test_nothing_missing_needs_no_root(self):
        r = subprocess.run(unprivileged() + [SETUP_DEPS], capture_output=True, text=True, timeout=120)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

    def test_missing_packages_without_root_or_sudo_are_named(self):
        fake = tempfile.mkdtemp(prefix="gw-fake-bin-")
        try:
            with open(os.path.join(fake, "dpkg"), "w") as f:
                f.write("#!/bin/sh\nexit 1\n")  # nothing is installed
            os.chmod(os.path.join(fake, "dpkg"), 0o755)
            os.symlink(shutil.which("id"), os.path.join(fake, "id"))
            os.chmod(fake, 0o755)
            r = subprocess.run(unprivileged() + ["/bin/bash", SETUP_DEPS], capture_output=True, text=True,
                               timeout=60, env={"PATH": fake})  # no sudo on this PATH
        finally:
            shutil.rmtree(fake, ignore_errors=True)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("missing Debian packages: build-essential cmake", r.stderr)
        self.assertIn("as root run: apt-get install build-essential cmake", r.stderr)


def modbus_read(port):
    """Reads holding register 0 of unit 1; returns the reply's function code."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(struct.pack(">HHHBBHH", 7, 0, 6, 1, 3, 0, 1))
        reply = s.recv(256)
    return reply[7] if len(reply) > 7 else None


class LocalImage:
    """What gwtest.udp_search needs: the ports of an image at offset 0."""

    @staticmethod
    def port(p):
        return p


def inside_namespace(binary):
    """Runs in the test's own network namespace, as root: starts the image as
    nobody on its defaults and checks what a user sees."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="gw-nobody-")
    os.chmod(work, 0o777)  # the default state directory ./gw-state goes here
    proc = subprocess.Popen(AS_NOBODY + [binary, "--console", "none"], cwd=work, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = b""
    try:
        end = time.monotonic() + 30
        while b"UDP search and configuration" not in err:
            left = end - time.monotonic()
            assert left > 0 and proc.poll() is None, "no listener table: %r" % err
            if select.select([proc.stderr], [], [], left)[0]:
                err += os.read(proc.stderr.fileno(), 4096)
        text = err.decode()
        with open("/proc/%d/status" % proc.pid) as f:
            assert re.search(r"^Uid:\s+65534\s", f.read(), re.M), "the image does not run as nobody"
        assert text.count(MOVED) == 1, text
        for line in ("command port (10000) on 127.0.0.1:10000", "COM1 data port (10001) on 127.0.0.1:10001",
                     "Modbus/TCP (502) on 127.0.0.1:8502", "HTTP setup page (80) on 127.0.0.1:8080",
                     "Telnet console (23) on 127.0.0.1:8023",
                     "UDP search and configuration (52520) on 127.0.0.1:52520 and 127.255.255.255:52520"):
            assert "gw-pab4: " + line + "\n" in text, (line, text)
        assert modbus_read(8502) == 3, "no Modbus/TCP reply on 8502"
        assert b"v3.2.25" in gwtest.command(LocalImage, "01").encode(), "no command-port reply"
        assert b"MOLVENKR52T,80," in gwtest.udp_search(LocalImage, to="127.0.0.1"), "no UDP search reply"
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(10) == 0, "exit code %s" % proc.returncode
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


class UnprivilegedRun(unittest.TestCase):
    def test_default_run_as_a_user_without_root(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to make a network namespace and to run the image as nobody")
        if not (shutil.which("unshare") and shutil.which("setpriv") and shutil.which("ip")):
            self.skipTest("needs unshare, setpriv and ip")
        if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
            self.skipTest("cannot make a network namespace here")
        binary = os.path.abspath(os.path.join(gwtest.BIN_DIR, "gw-pab4"))
        if subprocess.run(AS_NOBODY + ["test", "-x", binary]).returncode != 0:
            self.skipTest("nobody may not run %s" % binary)
        r = subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(__file__), "--inside", binary],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--inside"]:
        inside_namespace(sys.argv[2])
    else:
        unittest.main()
