"""gw-pab4 on its own Ethernet with --net slirp: the module takes its lease
from slirp's DHCP server, pings the gateway ("/ping=3"), and real clients on
the host reach its command port and Modbus/TCP server through the forwarded
ports and find it with the UDP search as on host sockets. The frames on the
wire are read from the runner's capture. At start the runner names the
forwards and says when the module's address is not on slirp's network."""
import os
import random
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import frames
import gwtest

PATTERN = bytes.fromhex("12 34 56 78 78 56 34 12 89 AB CD EF EF CD AB 89")


def slirp_offset():
    """A port offset that also leaves UDP 52520 inside the port range."""
    for _ in range(200):
        off = gwtest.free_offset()
        if off + 52520 < 65536:
            return off
    raise RuntimeError("no free port offset")


class SlirpRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="gw-slirp-")
        cls.pcap = os.path.join(cls.dir, "wire.pcap")
        cls.img = gwtest.Image(board_args=["--net", "slirp", "--pcap", cls.pcap], fw_args=["/DHCP=1", "/ping=3"],
                               offset=slirp_offset()).start()
        cls.img.wait_port(10000, timeout=30)

    @classmethod
    def tearDownClass(cls):
        cls.img.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def captured(self):
        return frames.read_pcap(self.pcap)

    def test_lease_from_slirps_dhcp_server(self):
        reply = gwtest.wait_for(lambda: "10.0.2.15" in gwtest.command(self.img, "25IP2") and
                                gwtest.command(self.img, "25IP2"), what="the leased address")
        self.assertIn("IP=10.0.2.15,MASK=255.255.255.0,GATEWAY=10.0.2.2", reply)
        msgs = frames.dhcp_messages(self.captured())
        types = [frames.dhcp_type(m) for m in msgs]
        self.assertEqual(types[:4], [1, 2, 3, 5], types)  # discover, offer, request, acknowledgement
        discover, request, ack = msgs[0], msgs[2], msgs[3]
        self.assertEqual(discover["src"], "0.0.0.0")
        self.assertEqual(discover["flags"], 0x8000)
        self.assertEqual(discover["options"][55], bytes([1, 3, 6]))
        mac = discover["chaddr"]
        self.assertEqual(discover["options"][61], b"\x01" + mac)
        self.assertEqual(discover["options"][12], ("molven_%02x:%02x:%02x" % tuple(mac[3:])).encode())
        self.assertEqual(request["options"][50], bytes([10, 0, 2, 15]))
        self.assertEqual(request["xid"], discover["xid"])
        self.assertEqual(ack["yiaddr"], "10.0.2.15")

    def test_the_reported_ethernet_address_is_the_one_frames_come_from(self):
        reported = re.search(r",MAC=([0-9a-f:]{17})", gwtest.command(self.img, "25I"))
        self.assertIsNotNone(reported)
        mac = bytes.fromhex(reported.group(1).replace(":", ""))
        self.assertEqual(frames.dhcp_messages(self.captured())[0]["chaddr"], mac)
        sent = [f for f in self.captured() if frames.ipv4(f) and
                frames.ipv4(f)[0][12:16] in (bytes(4), bytes([10, 0, 2, 15]))]
        self.assertTrue(sent)
        for f in sent:
            self.assertEqual(f[6:12], mac)

    def test_three_pings_to_the_gateway_are_answered(self):
        gwtest.wait_for(lambda: len(frames.icmp_echoes(self.captured(), 0)) >= 3, timeout=30, what="three replies")
        requests = [e for e in frames.icmp_echoes(self.captured(), 8) if e[2] == 0x52A5]
        self.assertEqual([e[3] for e in requests], [0, 1, 2])
        for src, dst, _, _, data in requests:
            self.assertEqual((src, dst), ("10.0.2.15", "10.0.2.2"))
            self.assertEqual(data, PATTERN + bytes(16))
        for f in self.captured():
            p = frames.ipv4(f)
            if p and p[0][9] == 1 and p[1][0] == 8:
                self.assertTrue(frames.checksum_ok(p[1]), "ICMP checksum")
        replies = frames.icmp_echoes(self.captured(), 0)
        self.assertEqual([e[3] for e in replies][:3], [0, 1, 2])

    def test_command_port_through_the_forward(self):
        self.assertRegex(gwtest.command(self.img, "01"), r"^v\d+\.\d+")

    @unittest.skipUnless(shutil.which("mbpoll"), "mbpoll is not installed")
    def test_mbpoll_reads_holding_registers_through_the_forward(self):
        out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(self.img.port(502)), "-a", "1", "-0", "-1", "-o", "3",
                              "-t", "4", "-r", "0", "-c", "4", "127.0.0.1"], capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(len(re.findall(r"^\[\d+\]:", out.stdout, re.M)), 4, out.stdout)

    def test_udp_search_is_answered_on_the_hosts_broadcast_address(self):
        # As with the kit on host sockets: requests to the broadcast or the
        # unicast address, the reply on 127.255.255.255 at 54321 + offset.
        for to in ("127.255.255.255", "127.0.0.1"):
            with self.subTest(to=to):
                reply = gwtest.udp_search(self.img, to=to)
                self.assertTrue(reply.startswith(b"MOLVENKR52T,80,"), reply)
                self.assertIn(b"IP=10.0.2.15,", reply)

    def test_nothing_leaves_for_addresses_outside_slirps_network(self):
        # Every IPv4 frame the module sent went to slirp's network or was a DHCP broadcast.
        for f in self.captured():
            p = frames.ipv4(f)
            if not p or p[0][12:16] == bytes([10, 0, 2, 2]):
                continue
            dst = frames.ip4(p[0][16:20])
            self.assertTrue(dst.startswith("10.0.2.") or dst == "255.255.255.255", dst)

    def test_z_telnet_restart_with_the_lease_held_keeps_the_address(self):
        gwtest.wait_for(lambda: "10.0.2.15" in gwtest.command(self.img, "25IP2"), what="the lease")
        before = len(frames.dhcp_messages(self.captured()))
        with socket.create_connection(("127.0.0.1", self.img.port(23)), timeout=10) as s:
            s.settimeout(10)
            self.assertTrue(s.recv(16).startswith(b"\xff"))  # the echo option offered
            s.sendall(b"/restart\r")
            data = b""
            while chunk := s.recv(256):
                data += chunk
            self.assertIn(b"Close the connection.", data)

        def answers():
            try:
                return "10.0.2.15" in gwtest.command(self.img, "25IP2", timeout=2)
            except OSError:
                return False
        # The interface has its leased address again: the forwards reach it,
        # and the lease is kept without a new exchange.
        gwtest.wait_for(answers, timeout=20, what="the command port after the restart")
        self.assertEqual(len(frames.dhcp_messages(self.captured())), before)


class SlirpStart(unittest.TestCase):
    def test_forwards_are_named_and_a_module_off_slirps_network_is_told(self):
        # The factory address 192.168.255.1 is not on slirp's network.
        with gwtest.Image(board_args=["--net", "slirp"], offset=slirp_offset()) as img:
            err = img.wait_stderr(b"UDP search and configuration").decode()
            off = img.offset
            for line in ("command port (10000) on 127.0.0.1:%d" % (10000 + off),
                         "Modbus/TCP (502) on 127.0.0.1:%d" % (502 + off),
                         "UDP search and configuration (52520) on 127.0.0.1:%d and 127.255.255.255:%d"
                         % (52520 + off, 52520 + off)):
                self.assertIn("gw-pab4: " + line + "\n", err)
            unreachable = ("gw-pab4: the module's address 192.168.255.1 is not on slirp's network 10.0.2.0/24, so "
                           "nothing reaches it: start it with \"-- /DHCP=1\" or give it an address in 10.0.2.0/24\n")
            self.assertEqual(err.count(unreachable), 1, err)


if __name__ == "__main__":
    unittest.main()
