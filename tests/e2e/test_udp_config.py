"""UDP search and configuration from a client on loopback: the module answers
searches with a broadcast to the reply port, ignores malformed and foreign
requests, keeps quiet while a TCP client is connected (UDP mode 2), and a
configuration request stores the new identity and resets the module, which
comes back with it on the same state directory."""
import os
import re
import shutil
import socket
import unittest

import gwtest

BROADCAST = "127.255.255.255"
SEARCH_PORT = 52520
REPLY_PORT = 54321
BLOCK7 = 7 * 256
REPLY = re.compile(rb"^MOLVENKR52T,80,NAME=KR5[12]T.,ALIAS=([^,]*),DHCP=(-?\d),IP=[\d.]+,MASK=[\d.]+,"
                   rb"GATEWAY=[\d.]+,MAC=((?:[0-9a-f]{2}:){5}[0-9a-f]{2})\r\n$")


class UdpConfig(unittest.TestCase):
    def setUp(self):
        self.image = gwtest.Image()
        self.image.start()
        # Not wait_port: with UDP mode 2 the module closes its UDP socket when it
        # accepts a connection, and a request sent before it saw the probe close
        # would be lost. From the first pass on it hears every request.
        self.image.wait_stderr(b"UDP search and configuration (52520) on")
        self.rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.rx.bind((BROADCAST, self.image.port(REPLY_PORT)))
        self.tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.tx.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)

    def tearDown(self):
        self.rx.close()
        self.tx.close()
        self.image.stop()
        shutil.rmtree(self.image.state_dir, ignore_errors=True)

    def send(self, text, to=BROADCAST):
        self.tx.sendto(text, (to, self.image.port(SEARCH_PORT)))

    def reply(self, timeout=0.3):
        self.rx.settimeout(timeout)
        try:
            return self.rx.recv(2048)
        except socket.timeout:
            return None

    def search(self, what="search reply", to=BROADCAST, again=False):
        """The module's answer to one search request; with again, searches until
        it answers (its UDP socket opens again once the last TCP client has
        left, and after a reset)."""
        if again:
            def attempt():
                self.send(b"MOLVENKR52T,00\r\n", to)
                return self.reply()
            got = gwtest.wait_for(attempt, what=what)
        else:
            self.send(b"MOLVENKR52T,00\r\n", to)
            got = self.reply(timeout=20)
            self.assertIsNotNone(got, what)
        m = REPLY.match(got)
        self.assertIsNotNone(m, got)
        return m

    def eeprom(self):
        with open(os.path.join(self.image.state_dir, "eeprom.bin"), "rb") as f:
            return f.read()

    def test_search_and_silence_for_bad_requests(self):
        m = self.search()
        self.assertEqual(m.group(1), b"")
        self.assertEqual(m.group(2), b"0")
        mac = m.group(3).decode()
        foreign = "02:00:00:00:00:01" if mac != "02:00:00:00:00:01" else "02:00:00:00:00:02"
        for bad in (b"MOLVENKR52T,00",  # 14 bytes
                    b"molvenkr52t,00\r\n", b"MOLVENKR52T,0x\r\n", b"MOLVENKR52T,10\r\n",
                    ("MOLVENKR52T,01,TO=%s,ALIAS=X\r\n" % foreign).encode(),
                    ("MOLVENKR52T,01,TO=%s,ALIAS=X\r\n" % mac[:-3]).encode()):  # a word short of the address
            self.send(bad)
            self.send(b"MOLVENKR52T,00 marker\r\n")
            got = self.reply(timeout=5)
            self.assertIsNotNone(got, bad)
            self.assertTrue(got.startswith(b"MOLVENKR52T,80,"), (bad, got))  # the marker's answer comes first
        self.assertIsNone(self.reply())

    def test_module_hears_requests_sent_to_its_own_address(self):
        mac = self.search(to="127.0.0.1").group(3).decode()
        self.send(("MOLVENKR52T,01,TO=%s,ALIAS=DIRECT\r\n" % mac).encode(), to="127.0.0.1")
        got = gwtest.wait_for(self.reply, what="configure reply")
        self.assertEqual(got, ("MOLVENKR52T,81,FROM=%s,OK\r\n" % mac).encode())

    def test_malformed_setting_answers_error_and_keeps_running(self):
        mac = self.search().group(3).decode()
        before = self.eeprom()
        self.send(("MOLVENKR52T,01,TO=%s,IP=10.0.0.5,MASK=255.255.0\r\n" % mac).encode())
        got = gwtest.wait_for(self.reply, what="configure reply")
        self.assertEqual(got, ("MOLVENKR52T,81,FROM=%s,ERROR\r\n" % mac).encode())
        self.search("search after the failed request")
        self.assertEqual(self.eeprom()[BLOCK7:BLOCK7 + 256], before[BLOCK7:BLOCK7 + 256])

    def test_mode_2_is_silent_while_a_tcp_client_is_connected(self):
        self.search()
        with socket.create_connection(("127.0.0.1", self.image.port(10000)), timeout=5) as c:
            c.sendall(b"01\r\n")
            self.assertIn(b"v3.2.25", c.recv(100))  # the module has accepted the client
            self.send(b"MOLVENKR52T,00\r\n")
            c.sendall(b"01\r\n")
            c.recv(100)  # a pass later, the search has gone unanswered
            self.assertIsNone(self.reply())
        self.search("search after the client left", again=True)

    def test_configure_stores_resets_and_comes_back(self):
        mac = self.search().group(3).decode()
        self.send(("MOLVENKR52T,01,TO=%s,IP=192.168.7.77,MASK=255.255.255.0,GATEWAY=192.168.7.1,"
                   "ALIAS=BENCH123456,DHCP=0,OTHER=1\r\n" % mac).encode())
        got = gwtest.wait_for(self.reply, what="configure reply")
        self.assertEqual(got, ("MOLVENKR52T,81,FROM=%s,OK\r\n" % mac).encode())
        img = self.eeprom()
        self.assertEqual(img[BLOCK7 + 208:BLOCK7 + 212], bytes([192, 168, 7, 77]))
        self.assertEqual(img[BLOCK7 + 218:BLOCK7 + 222], bytes([255, 255, 255, 0]))
        self.assertEqual(img[BLOCK7 + 224:BLOCK7 + 228], bytes([192, 168, 7, 1]))
        m = self.search("search after the reset", again=True)
        self.assertEqual(m.group(1), b"BENCH12")
        self.assertIsNone(self.image.proc.poll())
        self.assertIn(b"reset", self.image.proc.stderr.read1(4096))


if __name__ == "__main__":
    unittest.main()
