"""A newcomer's first run without root: the set-up script needs no sudo when
nothing is missing and names the packages and the root command when it cannot
install them; the reference image on its defaults, run as an unprivileged
user in a network namespace of the test's own (so its default ports are free),
moves the listeners below 1024 by the documented rule, says so in one line,
prints where each service listens and serves on those ports; scripts/run
leaves the state directory and relative paths in the user's directory; an
offset into the kernel's ephemeral port range is warned about."""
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


class RunScript(unittest.TestCase):
    """scripts/run builds in the repository and starts the image in the
    user's directory: the default state directory and relative paths given
    to the runner land there. A copy of the script in a scratch repository,
    with the build stood in for, runs the built image."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="gw-run-script-")
        self.addCleanup(shutil.rmtree, self.top, True)
        self.repo, self.work, stubs = (os.path.join(self.top, d) for d in ("repo", "work", "bin"))
        for d in (os.path.join(self.repo, "scripts"), os.path.join(self.repo, "build"), self.work, stubs):
            os.makedirs(d)
        shutil.copy(os.path.join(ROOT, "scripts", "run"), os.path.join(self.repo, "scripts", "run"))
        for stub in (os.path.join(self.repo, "scripts", "setup-deps"), os.path.join(stubs, "cmake")):
            with open(stub, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(stub, 0o755)
        os.symlink(os.path.abspath(os.path.join(gwtest.BIN_DIR, "gw-pab4")), os.path.join(self.repo, "build", "gw-pab4"))
        self.env = dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"])

    def test_relative_paths_resolve_in_the_users_directory(self):
        cases = [([], ["gw-state/eeprom.bin"]),
                 (["--state", "mine"], ["mine/eeprom.bin"]),
                 (["--state", "sub/st", "--net", "slirp", "--pcap", "wire.pcap"], ["sub/st/eeprom.bin", "wire.pcap"])]
        for args, made in cases:
            with self.subTest(args=args):
                cmd = [os.path.join(self.repo, "scripts", "run"), "--console", "none", "--test-run",
                       "--port-offset", str(gwtest.free_offset())] + args
                proc = subprocess.Popen(cmd, cwd=self.work, env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    gwtest.wait_for(lambda: proc.poll() is not None or
                                    all(os.path.exists(os.path.join(self.work, m)) for m in made), what=str(made))
                    ended = proc.poll()
                finally:
                    proc.terminate()
                    proc.wait(10)
                self.assertIsNone(ended, proc.stderr.read())
                self.assertEqual(sorted(os.listdir(self.repo)), ["build", "scripts"])


def start_in_namespace(args):
    """The reference image in a network namespace of its own (root only), so
    that it may listen where the test's own ports may not go."""
    binary = os.path.abspath(os.path.join(gwtest.BIN_DIR, "gw-pab4"))
    return subprocess.Popen(["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", binary] + args,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def stderr_until(proc, text, timeout=30):
    err = b""
    end = time.monotonic() + timeout
    while text not in err:
        left = end - time.monotonic()
        if left <= 0 or proc.poll() is not None:
            raise AssertionError("no %r on standard error: %r" % (text, err))
        if select.select([proc.stderr], [], [], left)[0]:
            err += os.read(proc.stderr.fileno(), 4096)
    return err.decode()


class EphemeralRange(unittest.TestCase):
    def test_an_offset_into_the_ephemeral_range_is_warned_once(self):
        if os.geteuid() != 0 or not shutil.which("unshare") or \
                subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
            self.skipTest("needs root and a network namespace of its own")
        lo, hi = gwtest._ephemeral_range()
        # The UDP search listener (52520) moves into the range, the TCP ones stay below it.
        offset = max(1, lo - 52520)
        if not (lo <= 52520 + offset <= min(hi, 65535) and offset + 10008 < lo):
            self.skipTest("no such offset for the ephemeral range %d-%d" % (lo, hi))
        for off, warned in ((0, False), (offset, True)):
            with self.subTest(offset=off):
                state = tempfile.mkdtemp(prefix="gw-offset-")
                self.addCleanup(shutil.rmtree, state, True)
                proc = start_in_namespace(["--state", state, "--console", "none", "--port-offset", str(off)])
                try:
                    err = stderr_until(proc, b"UDP search and configuration")
                finally:
                    proc.terminate()
                    err += proc.stderr.read().decode()  # the rest of the start, to the end
                    proc.wait(10)
                warning = ("gw-pab4: warning: --port-offset %d puts listening ports inside the kernel's ephemeral "
                           "port range %d-%d (port %d first)" % (off, lo, hi, 52520 + off))
                self.assertEqual(err.count("ephemeral port range"), int(warned), err)
                if warned:
                    self.assertIn(warning, err)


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
