"""The serial ports COM3 to COM5 of an image are PTYs: created at start, linked
in the state directory, raw, and usable by a second process; a host device
named with --com that cannot be used stops the start."""
import os
import select
import termios
import unittest

import gwtest


class SerialPtyTest(unittest.TestCase):
    def test_ptys_are_linked_raw_and_take_input(self):
        with gwtest.Image("gw-test") as img:
            links = [os.path.join(img.state_dir, "com%d" % n) for n in (3, 4, 5)]
            gwtest.wait_for(lambda: all(os.path.islink(l) for l in links), what="PTY links")
            paths = [os.readlink(l) for l in links]
            self.assertEqual(len(set(paths)), 3)
            fd = os.open(links[0], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                iflag, _, cflag, lflag, ispeed, _, _ = termios.tcgetattr(fd)
                self.assertFalse(lflag & (termios.ECHO | termios.ICANON))
                self.assertFalse(iflag & (termios.IXON | termios.IXOFF))
                self.assertEqual(ispeed, termios.B9600)
                os.write(fd, b"bytes for a port that is not opened\xff" * 100)
                # Nothing comes back: no echo on a raw line.
                self.assertEqual(select.select([fd], [], [], 0.3)[0], [])
                self.assertIsNone(img.proc.poll())
            finally:
                os.close(fd)
            self.assertEqual(img.stop(), 0)
            err = img.proc.stderr.read().decode()
            for n, path in zip((3, 4, 5), paths):
                self.assertIn("COM%d on %s" % (n, path), err)

    def test_com_none_leaves_the_port_unconnected(self):
        with gwtest.Image("gw-test", board_args=["--com", "3=none"]) as img:
            link4 = os.path.join(img.state_dir, "com4")
            gwtest.wait_for(lambda: os.path.islink(link4), what="COM4 link")
            self.assertFalse(os.path.exists(os.path.join(img.state_dir, "com3")))

    def test_a_device_that_cannot_be_used_stops_the_start(self):
        cases = [("/dev/nonexistent", "cannot open /dev/nonexistent: No such file or directory"),
                 ("/dev/null", "/dev/null is not a serial device")]
        for device, why in cases:
            with self.subTest(device=device), gwtest.Image("gw-test", board_args=["--com", "3=" + device]) as img:
                self.assertEqual(img.proc.wait(20), 2)
                err = img.proc.stderr.read().decode()
                self.assertEqual(err.strip().splitlines()[-1], "gw-test: --com 3=%s: %s" % (device, why), err)
                self.assertNotIn("data port", err)  # nothing listened


if __name__ == "__main__":
    unittest.main()
