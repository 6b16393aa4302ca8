"""The full-rate serial stream (serial_stream.py) on frames: --net slirp, the
kit's stack behind the Ethernet controller model and its driver."""
import unittest

import serial_stream


class SlirpStream(serial_stream.StreamCases, unittest.TestCase):
    NET = "slirp"


if __name__ == "__main__":
    unittest.main()
