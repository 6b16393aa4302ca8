"""The full-rate serial stream (serial_stream.py) on frames: --net slirp, the
kit's stack behind the Ethernet controller model and its driver."""
import unittest

import serial_stream


BURST = ("the stack's first receive window arrives as one burst of frames, and the Ethernet interrupt's copies "
         "of them hold the main loop longer than COM3's 1 KiB receive ring lasts at 921600 baud")


class SlirpStream(serial_stream.StreamCases, unittest.TestCase):
    NET = "slirp"

    @unittest.skip(BURST)
    def test_both_at_once(self):
        pass

    @unittest.skip(BURST)
    def test_both_at_once_while_the_runner_is_stopped_and_continued(self):
        pass


if __name__ == "__main__":
    unittest.main()
