"""gw-rmio polls a script that plays the remote I/O modules on COM2's PTY;
gw-test shows its preset values to mbpoll and derives its discrete input 4
from holding register 4."""
import os
import select
import unittest

import gwtest
import masters

RMIO = os.path.join(masters.HERE, "clients", "rmio_modules.py")
GOOD = ">0000FFFF7FFF8000" + "0102030405060708"


class Commands:
    """The commands the module script received, line by line."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.buf = b""

    def read(self):
        fd = self.proc.stdout.fileno()
        while select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            self.buf += chunk
        *done, self.buf = self.buf.split(b"\n")
        self.lines += [l.decode() for l in done]
        return self.lines

    def wait_for(self, pred, what, timeout=20.0):
        return gwtest.wait_for(lambda: pred(self.read()), timeout, what=what)


class RmioImage(unittest.TestCase):
    def start(self, *replies):
        img = gwtest.Image("gw-rmio").start()
        self.addCleanup(masters.check_sanitizers, img)
        self.addCleanup(img.stop)
        img.wait_port(502)
        proc = masters.start_peer([RMIO, os.path.join(img.state_dir, "com2")] + list(replies))
        self.addCleanup(masters.stop_peer, proc)
        return img, Commands(proc)

    def test_inputs_reach_the_input_registers_and_outputs_go_out_as_volts(self):
        img, cmds = self.start(GOOD)
        masters.mbpoll(img, 4, 0, 3, 16384, 0x8000, 0)  # 0x8000 is -32768
        cmds.wait_for(lambda l: "#020+5.000" in l and "#021-10.000" in l and "#022+0.000" in l, "the output commands")
        self.assertIn("#01", cmds.read())
        self.assertEqual(masters.mbpoll(img, 3, 0, 4), [0, 0xFFFF, 0x7FFF, 0x8000])
        self.assertEqual(masters.mbpoll(img, 3, 4, 4), [0x0102, 0x0304, 0x0506, 0x0708])

    def test_short_or_foreign_replies_leave_the_input_registers_unchanged(self):
        img, cmds = self.start(GOOD, ">1234", "?" + "1" * 32, "")
        cmds.wait_for(lambda l: l.count("#01") >= 5, "five input reads")
        self.assertEqual(masters.mbpoll(img, 3, 0, 8), [0, 0xFFFF, 0x7FFF, 0x8000, 0x0102, 0x0304, 0x0506, 0x0708])

    def test_reply_longer_than_the_buffer_is_cut_to_it(self):
        img, cmds = self.start(GOOD + "9" * 300)
        cmds.wait_for(lambda l: l.count("#01") >= 2, "two input reads")
        self.assertEqual(masters.mbpoll(img, 3, 0, 8), [0, 0xFFFF, 0x7FFF, 0x8000, 0x0102, 0x0304, 0x0506, 0x0708])
        masters.mbpoll(img, 4, 0, 1, 1000)
        cmds.wait_for(lambda l: "#020+0.305" in l, "the next output command after the long reply")


class TestImage(unittest.TestCase):
    def test_presets_and_the_threshold_input(self):
        img = gwtest.Image("gw-test").start()
        self.addCleanup(masters.check_sanitizers, img)
        self.addCleanup(img.stop)
        img.wait_port(502)
        self.assertEqual(masters.mbpoll(img, 3, 0, 2), [0x1234, 0x4113])
        self.assertEqual(masters.mbpoll(img, 4, 0, 2), [0x1234, 0x5678])
        self.assertEqual(masters.mbpoll(img, 1, 0, 4), [1, 1, 0, 0])
        self.assertEqual(masters.mbpoll(img, 0, 0, 3), [1, 1, 0])
        self.assertEqual(masters.mbpoll(img, 3, 25, 1), [23070])
        self.assertEqual(masters.mbpoll(img, 1, 17, 1), [1])
        for value, expected in ((23070, 1), (23069, 0), (32767, 1), (0xFFFF, 0)):  # 0xFFFF is -1
            with self.subTest(value=value):
                masters.mbpoll(img, 4, 4, 1, value)
                masters.poll_until(lambda: masters.mbpoll(img, 1, 4, 1) == [expected], what="discrete input 4")

    def test_ascii_slave_port_is_served(self):
        from pymodbus.client import ModbusSerialClient
        from pymodbus.transaction import ModbusAsciiFramer
        img = gwtest.Image("gw-test").start()
        self.addCleanup(masters.check_sanitizers, img)
        self.addCleanup(img.stop)
        img.wait_port(502)
        reply = gwtest.set_port_mode(img, 3, 115200, mode=6)
        self.assertIsNotNone(reply)
        client = ModbusSerialClient(port=os.readlink(os.path.join(img.state_dir, "com3")), framer=ModbusAsciiFramer,
                                    baudrate=115200, timeout=2)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        self.assertEqual(client.read_input_registers(0, 2, slave=1).registers, [0x1234, 0x4113])


if __name__ == "__main__":
    unittest.main()
