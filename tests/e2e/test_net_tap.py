"""gw-pab4 on a TAP device (--net vde:tap://NAME) in a network namespace made
by the test, bridged to a second namespace where Debian's dnsmasq serves
DHCP (authoritative: the module's request for a new lease names the
offered address but no server, as an INIT-REBOOT client would, which a
non-authoritative server leaves unanswered): the module takes its lease, answers arping, is found by a UDP search
broadcast from that namespace, and the frames tcpdump sees there carry the
DHCP fields and the ARP request template. With the server gone at the
renewal time (the shortest lease dnsmasq gives: 2 min, T1 after 1 min) the
command port keeps answering while the renewals fail.
Needs root (CI runs as root); skipped with the reason otherwise."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import frames
import gwtest

NET = "192.168.77."
SERVER = NET + "1"
TOOLS = ("ip", "dnsmasq", "arping", "tcpdump")


def missing_prerequisite():
    if os.geteuid() != 0:
        return "needs root to make network namespaces and a TAP device"
    for t in TOOLS:
        if not shutil.which(t):
            return "%s is not installed (scripts/setup-deps)" % t
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    return None


def run(*cmd, check=True, **kw):
    return subprocess.run(list(cmd), check=check, capture_output=True, text=True, timeout=30, **kw)


@unittest.skipIf(missing_prerequisite(), missing_prerequisite())
class TapNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tag = "%d" % os.getpid()
        cls.ns_mod, cls.ns_peer = "gwmod" + tag, "gwpeer" + tag
        cls.tap = "gwtap" + tag[-6:]
        cls.dir = tempfile.mkdtemp(prefix="gw-tap-")
        cls.procs = []
        try:
            cls.make_network()
        except subprocess.CalledProcessError as e:
            cls.tear_down_network()
            raise unittest.SkipTest("cannot make the namespaces: %s" % (e.stderr or e))
        cls.leases = os.path.join(cls.dir, "leases")
        cls.log = os.path.join(cls.dir, "dnsmasq.log")
        cls.pcap = os.path.join(cls.dir, "peer.pcap")
        cls.dnsmasq = cls.start_in(cls.ns_peer, ["dnsmasq", "--no-daemon", "--user=root", "--port=0", "--interface=vB",
                                   "--bind-interfaces", "--dhcp-authoritative", "--dhcp-range=%s50,%s99,255.255.255.0,2m" % (NET, NET),
                                   "--dhcp-option=3," + SERVER, "--dhcp-leasefile=" + cls.leases,
                                   "--log-dhcp", "--log-facility=" + cls.log, "--pid-file=" + os.path.join(
                                       cls.dir, "dnsmasq.pid")])
        tcpdump = cls.start_in(cls.ns_peer, ["tcpdump", "-i", "vB", "-U", "-n", "-w", cls.pcap, "arp or udp or icmp"],
                               stderr=subprocess.PIPE)
        gwtest.wait_for(lambda: os.path.exists(cls.pcap), what="tcpdump")
        time.sleep(0.5)  # tcpdump has opened its file; let it arm its filter
        cls.state = os.path.join(cls.dir, "state")
        cls.module = cls.start_in(cls.ns_mod, [os.path.join(gwtest.BIN_DIR, "gw-pab4"), "--state", cls.state,
                                               "--console", "none", "--net", "vde:tap://" + cls.tap, "--",
                                               "/DHCP=1"], stderr=subprocess.PIPE)
        cls.tcpdump = tcpdump

    @classmethod
    def make_network(cls):
        run("ip", "netns", "add", cls.ns_mod)
        run("ip", "netns", "add", cls.ns_peer)
        for ns in (cls.ns_mod, cls.ns_peer):
            run("ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1")
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", cls.ns_mod, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", cls.ns_mod, "link", "add", "vA", "type", "veth", "peer", "name", "vB", "netns", cls.ns_peer)
        run("ip", "-n", cls.ns_mod, "tuntap", "add", "dev", cls.tap, "mode", "tap")
        for dev in ("vA", cls.tap):
            run("ip", "-n", cls.ns_mod, "link", "set", dev, "master", "br0")
            run("ip", "-n", cls.ns_mod, "link", "set", dev, "up")
        run("ip", "-n", cls.ns_mod, "link", "set", "br0", "up")
        run("ip", "-n", cls.ns_peer, "addr", "add", SERVER + "/24", "dev", "vB")
        run("ip", "-n", cls.ns_peer, "link", "set", "vB", "up")

    @classmethod
    def start_in(cls, ns, cmd, stderr=subprocess.DEVNULL):
        p = subprocess.Popen(["ip", "netns", "exec", ns] + cmd, stdout=subprocess.DEVNULL, stderr=stderr)
        cls.procs.append(p)
        return p

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        cls.tear_down_network()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def tear_down_network(cls):
        for ns in (cls.ns_mod, cls.ns_peer):
            run("ip", "netns", "del", ns, check=False)

    def in_peer(self, *cmd):
        return run("ip", "netns", "exec", self.ns_peer, *cmd, check=False)

    def lease(self):
        """(MAC, address, host name) of the module's lease, once dnsmasq gave it."""
        def read():
            try:
                with open(self.leases) as f:
                    for line in f:
                        w = line.split()
                        if len(w) >= 4:
                            return w[1], w[2], w[3]
            except FileNotFoundError:
                pass
            return None
        return gwtest.wait_for(read, timeout=60, what="the module's lease")

    def captured(self):
        return frames.read_pcap(self.pcap)

    def test_1_lease_from_dnsmasq_and_the_request_s_fields(self):
        mac, ip, _ = self.lease()
        self.assertTrue(ip.startswith(NET), ip)
        msgs = gwtest.wait_for(lambda: [m for m in frames.dhcp_messages(self.captured()) if m["op"] == 1 and
                                        frames.dhcp_type(m) == 3], what="the request on the wire")
        request = msgs[0]
        self.assertEqual(request["options"][12], ("molven_" + mac[9:]).encode())
        self.assertEqual(request["src"], "0.0.0.0")
        self.assertEqual(request["dst"], "255.255.255.255")
        self.assertEqual(request["flags"], 0x8000)
        self.assertEqual(request["options"][50], socket.inet_aton(ip))
        self.assertEqual(request["options"][61], b"\x01" + bytes.fromhex(mac.replace(":", "")))
        self.assertEqual(request["options"][55], bytes([1, 3, 6]))
        self.assertNotIn(54, request["options"])

    def test_2_answers_arping(self):
        _, ip, _ = self.lease()
        out = gwtest.wait_for(lambda: (lambda r: r.returncode == 0 and r)(
            self.in_peer("arping", "-c", "1", "-w", "3", "-I", "vB", ip)), timeout=30, what="an ARP reply")
        self.assertIn("bytes from", out.stdout)

    def test_3_found_by_a_udp_search_broadcast(self):
        _, ip, _ = self.lease()
        script = (
            "import socket,time\n"
            "rx=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);rx.bind(('',54321));rx.settimeout(0.5)\n"
            "tx=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);tx.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
            "tx.setsockopt(socket.SOL_SOCKET,socket.SO_BINDTODEVICE,b'vB')\n"
            "end=time.time()+20\n"
            "while time.time()<end:\n"
            "  tx.sendto(b'MOLVENKR52T,00\\r\\n',('255.255.255.255',52520))\n"
            "  try:\n"
            "    print(rx.recv(2048).decode(errors='replace'));break\n"
            "  except socket.timeout: pass\n")
        out = self.in_peer("python3", "-c", script)
        self.assertIn("MOLVENKR52T,80,", out.stdout, out.stderr)
        self.assertIn("IP=" + ip, out.stdout)

    def test_4_arp_requests_to_the_gateway_follow_the_template(self):
        mac, ip, _ = self.lease()
        own = bytes.fromhex(mac.replace(":", ""))

        def template():
            for op, f in frames.arp_frames(self.captured()):
                if op == 1 and f[6:12] == own and f[38:42] == socket.inet_aton(SERVER) and len(f) == 60 and \
                        f[32:38] == bytes(6) and f[42:] == bytes(18):
                    return f
            return None
        f = gwtest.wait_for(template, timeout=60, what="an ARP request for the gateway")
        self.assertEqual(f[:6], b"\xff" * 6)
        self.assertEqual(f[14:22], bytes.fromhex("0001080006040001"))
        self.assertEqual(f[22:28], own)
        self.assertEqual(f[28:32], socket.inet_aton(ip))

    def test_5_failed_renewals_leave_the_command_port_answering(self):
        _, ip, _ = self.lease()
        self.dnsmasq.terminate()
        self.dnsmasq.wait(10)

        def renewal():
            return [m for m in frames.dhcp_messages(self.captured()) if m["op"] == 1 and
                    frames.dhcp_type(m) == 3 and m["ciaddr"] == ip]
        gwtest.wait_for(renewal, timeout=90, step=0.5, what="a renewal request")
        # Command-port round trips from the peer while the renewal goes
        # unanswered (three requests 2 s apart): the slowest stays short.
        script = (
            "import socket,time\n"
            "end=time.time()+10;slowest=0\n"
            "while time.time()<end:\n"
            "  t=time.time()\n"
            "  with socket.create_connection(('%s',10000),timeout=5) as s:\n"
            "    s.sendall(b'01\\r');s.settimeout(5);assert s.recv(64)\n"
            "  slowest=max(slowest,time.time()-t)\n"
            "print('%%.3f'%%slowest)\n" % ip)
        out = self.in_peer("python3", "-c", script)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertLess(float(out.stdout), 1.0, out.stdout)
        self.assertGreaterEqual(len(renewal()), 2)  # the renewal went on meanwhile


if __name__ == "__main__":
    unittest.main()
