"""The Telnet console with Debian's telnet client driven by pexpect: option
negotiation and the first prompt, the "/" commands, line editing with the
Backspace key's BS or DEL, numbered commands through
the command dispatcher, one session at a time with the takeover after 180 s
of idle time, and "restart" after which the listeners and the UDP search
answer again."""
import os
import re
import shutil
import socket
import struct
import time
import unittest

import pexpect

import gwtest

PROMPT = re.compile(r"\r\n(KR5[12]T\w)>")
IDLE_LIMIT_S = 180


def refused_at_once(port):
    """True when a raw client is closed by the module without any byte."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.settimeout(10)
        return s.recv(64) == b""


class Telnet(unittest.TestCase):
    def setUp(self):
        self.image = gwtest.Image()
        self.image.start()
        self.image.wait_port(23)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close(force=True)
        self.image.stop()
        shutil.rmtree(self.image.state_dir, ignore_errors=True)

    def connect(self):
        c = pexpect.spawn("telnet", ["127.0.0.1", str(self.image.port(23))], encoding="latin-1", timeout=15)
        self.clients.append(c)
        c.expect(PROMPT)
        return c

    def run_line(self, c, line):
        c.send(line + "\r")  # the Enter key of a terminal in character mode
        c.expect(PROMPT)
        return c.before

    def eeprom(self):
        with open(os.path.join(self.image.state_dir, "eeprom.bin"), "rb") as f:
            return f.read()

    def test_commands(self):
        c = self.connect()
        self.assertIn("v3.2.25[06/18/2008]\r\nOS version:", self.run_line(c, "/ver"))
        out = self.run_line(c, "/ip")
        self.assertRegex(out, r"Ip=192\.168\.255\.1\r\nMASK=255\.255\.0\.0\r\nGATEWAY=192\.168\.0\.1")
        self.assertIn("Ip=10.0.0.5", self.run_line(c, "/ip=10.0.0.5"))
        self.assertEqual(bytes(self.eeprom()[7 * 256 + 208:7 * 256 + 212]), bytes([10, 0, 0, 5]))
        self.assertIn("Ip=10.0.0.5", self.run_line(c, "/ip=10.0.0"))
        self.assertIn("COM3=19200,7,E,2", self.run_line(c, "/com3=19200,e,7,2"))
        rec = self.eeprom()[32:40]
        self.assertEqual(struct.unpack("<IBBB", rec[:7]), (19200, 7, 1, 2))
        self.assertEqual(rec[7], sum(rec[:7]) & 0xFF)
        out = self.run_line(c, "/com1=921600")
        self.assertIn("refused", out)
        self.assertIn("COM1=9600,8,N,1", out)
        self.assertIn("The MAX COM PORT number is COM5", self.run_line(c, "/com6=9600"))
        self.assertIn("Unknown command.", self.run_line(c, "/com1 9600"))
        self.assertIn("Operation Mode=0(/M0)", self.run_line(c, "/m=0"))
        self.assertIn("ECHO ON", self.run_line(c, "/echo"))
        # Numbered commands reach the command port's dispatcher.
        self.assertIn("v3.2.25[06/18/2008]", self.run_line(c, "01"))
        self.assertIn("19200,7,E,2", self.run_line(c, "163"))
        c.send("/quit\r")
        c.expect(pexpect.EOF)

    def test_backspace_and_delete_erase_on_the_line_and_the_screen(self):
        c = self.connect()
        # BS, and DEL from the Backspace key of Linux terminals and PuTTY.
        for erase in ("\b", "\x7f"):
            with self.subTest(erase=hex(ord(erase))):
                c.send("/verx" + erase + "\r")
                c.expect(PROMPT)
                self.assertEqual(c.before.split("\r\n")[0], "/verx\b \b")  # the echo rubs the x out
                self.assertIn("v3.2.25[06/18/2008]\r\nOS version:", c.before)
                self.assertNotIn("Unknown command.", c.before)

    def test_one_session_and_restart(self):
        c = self.connect()
        self.assertTrue(refused_at_once(self.image.port(23)))
        self.run_line(c, "/ip=10.1.2.3")
        c.send("/restart\r")
        c.expect("Next time please use the new IP setting to connect.\r\nIp=10.1.2.3\r\n")
        c.expect("Close the connection.\r\n")
        c.expect(pexpect.EOF)
        # The listeners come back, the counters start from zero, and the UDP
        # search (on only while no client is connected) answers again.
        self.image.wait_port(10000)
        self.image.wait_port(23)
        self.assertIn(b"IP=10.1.2.3", gwtest.udp_search(self.image))
        self.connect()

    def test_takeover_after_idle_time(self):
        first = self.connect()
        start = time.monotonic()
        second = None

        def newcomer_accepted():
            nonlocal second
            with socket.create_connection(("127.0.0.1", self.image.port(23)), timeout=10) as s:
                s.settimeout(10)
                if s.recv(3) == b"":
                    return False
            return True
        gwtest.wait_for(newcomer_accepted, timeout=IDLE_LIMIT_S + 60, step=5, what="takeover")
        self.assertGreaterEqual(time.monotonic() - start, IDLE_LIMIT_S - 5)
        first.expect(pexpect.EOF, timeout=30)


if __name__ == "__main__":
    unittest.main()
