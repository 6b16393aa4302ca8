"""The full-rate serial stream (serial_stream.py) on host sockets."""
import unittest

import serial_stream


class HostStream(serial_stream.StreamCases, unittest.TestCase):
    NET = "host"


if __name__ == "__main__":
    unittest.main()
