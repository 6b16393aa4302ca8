"""The board images against their expansion boards: inputs set through the
board terminals (scripts/ioboard on STATE/ioboard) are read with mbpoll over
Modbus/TCP, outputs written with mbpoll and pymodbus are read back through
the terminals, and commands 17 and 18 reach the raw board ports."""
import os
import re
import shutil
import subprocess
import sys
import unittest

import gwtest

IOBOARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "ioboard")


def u16(v):
    return v & 0xFFFF


class BoardImage:
    """Mixed into one test case per image. Subclasses give the image, the
    terminal settings and the tables they must produce."""

    image = None
    board_args = ()
    state_setup = None

    @classmethod
    def setUpClass(cls):
        state = None
        if cls.state_setup:
            import tempfile
            state = tempfile.mkdtemp(prefix="gw-e2e-")
            cls.state_setup(state)
        cls.img = gwtest.Image(cls.image, board_args=cls.board_args, state_dir=state).start()
        try:
            cls.img.wait_port(502)
            gwtest.wait_for(lambda: os.path.exists(cls.state("ioboard")), what="board terminals")
        except AssertionError:
            cls.img.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.img.stop()
        shutil.rmtree(cls.img.state_dir, ignore_errors=True)
        gwtest.check_sanitizers(cls.img)

    @classmethod
    def state(cls, name):
        return os.path.join(cls.img.state_dir, name)

    def terminals(self, *commands):
        """Run the ioboard command; its reply lines."""
        out = subprocess.run([sys.executable, IOBOARD, "--state", self.img.state_dir], input="\n".join(commands) + "\n",
                             capture_output=True, text=True, timeout=30)
        replies = out.stdout.splitlines()
        self.assertEqual(len(replies), len(commands), out.stderr)
        for c, r in zip(commands, replies):
            if c.startswith("set"):
                self.assertEqual(r, "ok", c)
        return replies

    def get(self, name):
        return self.terminals("get " + name)[0]

    def mbpoll(self, *args, values=()):
        out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(self.img.port(502)), "-a", "1", "-0", "-1", "-o", "2"] +
                             list(args) + ["127.0.0.1"] + [str(v) for v in values], capture_output=True, text=True,
                             timeout=30)
        return out.returncode, out.stdout + out.stderr

    def mbpoll_read(self, table, count):
        rc, out = self.mbpoll("-t", table, "-r", "0", "-c", str(count))
        self.assertEqual(rc, 0, out)
        return [int(v) for v in re.findall(r"^\[\d+\]:\s+(-?\d+)", out, re.M)]

    def pymodbus(self):
        from pymodbus.client import ModbusTcpClient
        client = ModbusTcpClient("127.0.0.1", port=self.img.port(502), timeout=3)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        return client

    def eventually(self, fn, expected, what, slack=0):
        """Poll fn() until it equals expected, numbers within slack (the board
        cycle takes a few main-loop passes); fail with the last value."""
        last = []

        def matches(a, e):
            if isinstance(e, list):
                return isinstance(a, list) and len(a) == len(e) and all(matches(x, y) for x, y in zip(a, e))
            return abs(a - e) <= slack if isinstance(e, int) else a == e

        def check():
            last[:] = [fn()]
            return matches(last[0], expected)

        try:
            gwtest.wait_for(check, timeout=10, what=what)
        except AssertionError:
            self.assertEqual(last[0], expected, what)

    def command(self, text):
        return gwtest.command(self.img, text).strip()

    # --- every image ------------------------------------------------------------

    def test_board_and_blank_eeprom(self):
        self.assertEqual(self.terminals("board"), [self.board])
        if self.board in ("PAB4", "PAB5", "PAB6", "PAB7") and not self.state_setup:
            with open(self.state(self.board.lower() + "-eeprom.bin"), "rb") as f:
                self.assertEqual(f.read(), b"\xff" * 2048)

    def test_tables_keep_their_bounds(self):
        client = self.pymodbus()
        for call in (client.read_input_registers, client.read_holding_registers, client.read_coils,
                     client.read_discrete_inputs):
            reply = call(100, 1, slave=1)
            self.assertTrue(reply.isError(), call.__name__)
            self.assertEqual(reply.exception_code, 2, call.__name__)
        self.assertFalse(client.read_input_registers(99, 1, slave=1).isError())


class Pab4(BoardImage, unittest.TestCase):
    image, board = "gw-pab4", "PAB4"

    def test_inputs_reach_the_tables(self):
        self.terminals("set di 5", "set ai0 20", "set ai1 5")
        self.eventually(lambda: self.mbpoll_read("1", 3), [1, 0, 1], "discrete inputs")
        self.eventually(lambda: self.mbpoll_read("3", 2), [32767, 16387], "input registers")
        self.assertEqual(self.command("170000")[-2:], "FD")  # inputs 0 and 2, undriven bits high
        self.terminals("set di1 1", "set ai0 0")
        self.eventually(lambda: self.mbpoll_read("1", 3), [1, 1, 1], "discrete inputs")
        self.eventually(lambda: self.mbpoll_read("3", 1), [0], "input register 0")

    def test_outputs_follow_the_tables(self):
        rc, out = self.mbpoll("-t", "4", "-r", "0", values=(32767, 16384))
        self.assertEqual(rc, 0, out)
        rc, out = self.mbpoll("-t", "0", "-r", "0", values=(1, 1, 0))
        self.assertEqual(rc, 0, out)
        self.eventually(lambda: self.terminals("get ao0.code", "get ao1.code", "get do"), ["4095", "2048", "3"],
                        "outputs")
        client = self.pymodbus()
        client.write_register(0, u16(-1), slave=1)  # a negative register drives code 0
        client.write_coils(0, [False, False, True], slave=1)
        self.eventually(lambda: self.terminals("get ao0", "get do2", "get do0"), ["0.0000", "1", "0"], "outputs")


class Pab4Calibrated(BoardImage, unittest.TestCase):
    """A calibration text written into the board EEPROM's image before the
    start is taken: input offset +1.0 V on channel 1."""
    image, board = "gw-pab4", "PAB4"

    @staticmethod
    def state_setup(state):
        image = bytearray(b"\xff" * 2048)
        image[7 * 256 + 24:7 * 256 + 32] = b"+1.00000"
        with open(os.path.join(state, "pab4-eeprom.bin"), "wb") as f:
            f.write(image)

    def test_calibration_offset(self):
        self.terminals("set ai1 0")
        self.eventually(lambda: self.mbpoll_read("3", 2)[1], 3276, "input register 1")


class Pab5(BoardImage, unittest.TestCase):
    image, board = "gw-pab5", "PAB5"

    def test_inputs_reach_the_tables(self):
        self.terminals("set di 0xA", "set ai0 -5", "set ai1 5", "set ai2 0")
        self.eventually(lambda: self.mbpoll_read("1", 4), [0, 1, 0, 1], "discrete inputs")
        self.eventually(lambda: self.mbpoll_read("3", 3), [u16(-32767), 32767, 8], "input registers")
        self.assertEqual(self.command("170000")[-2:], "FA")

    def test_outputs_follow_the_tables(self):
        client = self.pymodbus()
        client.write_register(0, u16(-32767), slave=1)
        client.write_coils(0, [True, False, True, True, True], slave=1)
        self.eventually(lambda: self.terminals("get ao0.code", "get do"), ["0", "13"], "outputs")
        rc, out = self.mbpoll("-t", "4", "-r", "0", values=(0,))
        self.assertEqual(rc, 0, out)
        self.eventually(lambda: self.get("ao0.code"), "2048", "0 V at mid-scale")


class Pab6(BoardImage, unittest.TestCase):
    image, board = "gw-pab6", "PAB6"

    def test_inputs_reach_the_tables(self):
        self.terminals("set ai0 10", "set ai1 0", "set ai2 5", "set ai3 2.5")
        self.eventually(lambda: self.mbpoll_read("3", 4), [32767, 0, 16387, 8193], "input registers", slack=1)
        self.assertEqual(self.command("170000")[-2:], "FF")  # no inputs on the board

    def test_outputs_follow_the_tables(self):
        rc, out = self.mbpoll("-t", "0", "-r", "0", values=(1, 0, 1, 1, 1, 1, 1, 1))
        self.assertEqual(rc, 0, out)
        self.eventually(lambda: self.get("do"), "61", "coils 6 and 7 do not reach the board")


class Pab7(BoardImage, unittest.TestCase):
    image, board = "gw-pab7", "PAB7"

    def test_inputs_reach_the_tables(self):
        self.terminals(*["set ai%d %s" % (ch, v) for ch, v in enumerate([20, 0, 10, 5, 1, 15, 20, 20])])
        self.eventually(lambda: self.mbpoll_read("3", 8), [32767, 0, 16387, 8193, 1640, 24573, 32767, 0],
                        "input registers (channel 7 is never read)", slack=1)


class Pab8(BoardImage, unittest.TestCase):
    image, board = "gw-pab8", "PAB8"

    def test_inputs_reach_the_tables(self):
        self.terminals("set di %d" % 0b101010)
        self.eventually(lambda: self.mbpoll_read("1", 7), [0, 1, 0, 1, 0, 1, 0], "discrete inputs")
        self.assertEqual(self.command("170001")[-2:], "EA")

    def test_outputs_follow_the_tables(self):
        client = self.pymodbus()
        client.write_coils(0, [True] * 8, slave=1)
        self.eventually(lambda: self.get("do"), "127", "outputs")
        client.write_coil(3, False, slave=1)
        self.eventually(lambda: self.get("do3"), "0", "output 3")


class Pab9(BoardImage, unittest.TestCase):
    image, board = "gw-pab9", "PAB9"

    def test_inputs_reach_the_tables(self):
        self.terminals("set di 0x2A5C")
        bits = [(0x2A5C >> i) & 1 for i in range(14)] + [0]
        self.eventually(lambda: self.mbpoll_read("1", 15), bits, "discrete inputs")
        self.assertEqual(self.command("170000")[-2:], "5C")
        self.assertEqual(self.command("170001")[-2:], "EA")  # bits 14 and 15 undriven


class Pab9WithPab8(BoardImage, unittest.TestCase):
    """Another board fitted: gw-pab9's module only reads, so a byte that
    command 18 writes to port 0 stays on the PAB8's outputs."""
    image, board = "gw-pab9", "PAB8"
    board_args = ("--ioboard", "pab8")

    def test_command_18_writes_the_latch(self):
        self.assertIn("OK", self.command("18000055"))
        self.assertEqual(self.get("do"), str(0x55))
        self.terminals("set di 0x3F")
        self.assertEqual(self.command("170001")[-2:], "FF")


class NoBoard(BoardImage, unittest.TestCase):
    image, board = "gw-pab4", "none"
    board_args = ("--ioboard", "none")

    def test_ports_read_the_idle_bus(self):
        self.assertEqual(self.command("170000")[-2:], "FF")
        self.assertEqual(self.terminals("get di"), ["error: no board fitted"])


if __name__ == "__main__":
    unittest.main()
