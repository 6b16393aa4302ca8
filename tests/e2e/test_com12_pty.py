"""COM1 and COM2, the processor's own serial channels, sit on PTYs of their
own on every board profile, and --com takes them off the host like any other
port."""
import os
import termios
import unittest

import gwtest


class Com12PtyTest(unittest.TestCase):
    def check_links(self, board_args):
        with gwtest.Image("gw-test", board_args=board_args) as img:
            links = [os.path.join(img.state_dir, "com%d" % n) for n in (1, 2)]
            gwtest.wait_for(lambda: all(os.path.islink(l) for l in links), what="COM1 and COM2 links")
            paths = [os.readlink(l) for l in links]
            self.assertNotEqual(paths[0], paths[1])
            for link in links:
                fd = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                try:
                    _, _, _, lflag, _, _, _ = termios.tcgetattr(fd)
                    self.assertFalse(lflag & (termios.ECHO | termios.ICANON))
                    os.write(fd, b"\x01\x03\x00\x00\x00\x02\xc4\x0b" * 50)
                finally:
                    os.close(fd)
            self.assertIsNone(img.proc.poll())
            self.assertEqual(img.stop(), 0)
            err = img.proc.stderr.read().decode()
            self.assertLess(err.index("COM1 on " + paths[0]), err.index("COM2 on " + paths[1]))

    def test_default_board(self):
        self.check_links([])

    def test_board_without_the_line_chip(self):
        self.check_links(["--board", "2port"])

    def test_com_none(self):
        with gwtest.Image("gw-test", board_args=["--com", "1=none", "--com", "2=none"]) as img:
            gwtest.wait_for(lambda: os.path.islink(os.path.join(img.state_dir, "com3")), what="COM3 link")
            for n in (1, 2):
                self.assertFalse(os.path.exists(os.path.join(img.state_dir, "com%d" % n)))


if __name__ == "__main__":
    unittest.main()
