"""The gw-pab4 binary on the virtual board: it starts on a fresh state
directory, keeps time paced to the host clock while idle at little host CPU,
ends cleanly on SIGTERM and SIGINT, and checks its board options."""
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

import gwtest

BINARY = os.path.join(gwtest.BIN_DIR, "gw-pab4")
OPTIONS = ["--state", "--console", "--board", "--bind", "--port-offset", "--map", "--com", "--ioboard", "--test-run",
           "--help"]
STOP_LINE = re.compile(r"stopped by signal (\d+) at board time ([0-9.]+) s, tick counter (\d+)")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class BoardStart(unittest.TestCase):
    def run_and_stop(self, sig, console="none", seconds=1.5):
        tmp = tempfile.TemporaryDirectory(prefix="gw-e2e-")
        self.addCleanup(tmp.cleanup)
        state = os.path.join(tmp.name, "fresh", "state")
        image = gwtest.Image(state_dir=state, console=console).start()
        for pipe in (image.proc.stdin, image.proc.stdout, image.proc.stderr):
            self.addCleanup(pipe.close)
        try:
            started = time.monotonic()
            gwtest.wait_for(lambda: os.path.isdir(state), what="state directory")
            cpu0, t0 = cpu_seconds(image.proc.pid), time.monotonic()
            while time.monotonic() - t0 < seconds:  # let the idle board run
                if image.proc.poll() is not None:
                    self.fail("ended early: %r" % image.proc.stderr.read())
                time.sleep(0.1)
            cpu = cpu_seconds(image.proc.pid) - cpu0
            wall = time.monotonic() - t0
            image.proc.send_signal(sig)
            code = image.proc.wait(10)
            elapsed = time.monotonic() - started
        finally:
            image.stop()
        return code, image.proc.stderr.read().decode(), cpu / wall, elapsed

    def test_idle_board_keeps_time_and_ends_on_sigterm(self):
        code, err, cpu_share, elapsed = self.run_and_stop(signal.SIGTERM)
        self.assertEqual(code, 0, err)
        m = STOP_LINE.search(err)
        self.assertIsNotNone(m, err)
        self.assertEqual(int(m.group(1)), signal.SIGTERM)
        board_time, ticks = float(m.group(2)), int(m.group(3))
        # The 1 ms tick follows board time, and board time the host clock.
        self.assertAlmostEqual(ticks / 1000.0, board_time, delta=0.01)
        self.assertGreater(board_time, 1.2)
        self.assertLess(board_time, elapsed + 0.05)
        # An idle board sleeps between ticks instead of spinning.
        self.assertLess(cpu_share, 0.4)

    def test_sigint_with_console_on_stdio(self):
        code, err, _, _ = self.run_and_stop(signal.SIGINT, console="stdio", seconds=0.5)
        self.assertEqual(code, 0, err)
        self.assertRegex(err, STOP_LINE)


class BoardOptions(unittest.TestCase):
    def run_image(self, *args):
        return subprocess.run([BINARY] + list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=30)

    def test_help_names_every_option(self):
        r = self.run_image("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("usage: gw-pab4", r.stdout)
        for option in OPTIONS:
            self.assertIn(option, r.stdout)
        for profile in ("default", "20mhz", "80mhz", "2port"):
            self.assertIn(profile, r.stdout)

    def test_bad_options_exit_2_with_one_line_and_the_usage(self):
        cases = [
            (["--bogus"], "unknown option --bogus"),
            (["--bogus", "x"], "unknown option --bogus"),
            (["--bogus=1"], "unknown option --bogus"),
            (["--console", "tty"], "--console takes stdio or none"),
            (["--port-offset", "abc"], "--port-offset takes a number"),
            (["--port-offset=70000"], "--port-offset takes a number"),
            (["--port-offset"], "option --port-offset needs a value"),
            (["--board", "nope"], "unknown board profile 'nope'"),
            (["--bind", "localhost;x"], "--bind takes an IPv4 address"),
            (["--com", "9=pty"], "--com takes N=pty|none|DEVICE"),
            (["--com", "1=bash"], "--com wire must be"),
            (["--ioboard", "pab3"], "unknown expansion board 'pab3'"),
            (["--map", "10.0.0.1"], "--map takes ADDR=HOSTADDR"),
            (["--help=yes"], "option --help takes no value"),
            (["/P10000"], "unexpected argument '/P10000'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.run_image(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                lines = r.stderr.splitlines()
                self.assertIn(message, lines[0])
                self.assertTrue(lines[1].startswith("usage: gw-pab4"), r.stderr)


if __name__ == "__main__":
    unittest.main()
