"""The Modbus/TCP master images poll pymodbus Modbus/TCP servers on
127.0.0.2 to 127.0.0.4; the runner's --map sends the images' slave addresses
there. Their outcomes appear on COM1's PTY and mbpoll on port 502 reads back
what they stored."""
import unittest

import gwtest
import masters

SLAVE_ADDRESSES = ["192.168.255.100", "192.168.255.101", "192.168.255.102"]
HOSTS = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]


def free_port():
    """A port of this test's own, outside the ephemeral range (gwtest.lease)."""
    return gwtest.lease((0,))


def read_server(host, port, kind, count):
    from pymodbus.client import ModbusTcpClient
    client = ModbusTcpClient(host, port=port, timeout=3)
    try:
        if not client.connect():
            raise AssertionError("cannot reach the server on %s:%d" % (host, port))
        if kind == "coils":
            return [int(b) for b in client.read_coils(0, count, slave=1).bits[:count]]
        return client.read_holding_registers(0, count, slave=1).registers
    finally:
        client.close()


class TcpMasters(unittest.TestCase):
    def setUp(self):
        self.ports = [free_port() for _ in HOSTS]

    def start_server(self, k, size=100):
        proc = masters.start_peer([masters.TCP_SLAVE, HOSTS[k], str(self.ports[k]), str(k + 1), str(size)])
        self.addCleanup(masters.stop_peer, proc)

    def start_image(self, name, slaves):
        maps = []
        for k in range(slaves):
            maps += ["--map", "%s=%s:%d" % (SLAVE_ADDRESSES[k], HOSTS[k], self.ports[k])]
        img = gwtest.Image(name, board_args=maps).start()
        self.addCleanup(masters.check_sanitizers, img)
        self.addCleanup(img.stop)
        img.wait_port(502)
        com1 = masters.PtyText(img, 1)
        self.addCleanup(com1.close)
        return img, com1

    def test_master1_cycle_reads_and_writes_its_slave(self):
        self.start_server(0)
        img, com1 = self.start_image("gw-tcp-master1", 1)
        text = com1.wait_for("Modbus TCP write AO success \n\r", count=2)
        # tcp_slave.py: discrete input a is (a + 1) % 2, input register a is TAG * 256 + a.
        self.assertIn("Modbus TCP read DI success DI[00]=1 DI[01]=0 DI[02]=1 DI[03]=0 DI[04]=1 \n\r", text)
        self.assertIn("Modbus TCP read AI success AI[00]=0100 AI[01]=0101 \n\r", text)
        self.assertIn("Modbus TCP write DO success \n\r", text)
        self.assertNotIn("error code", text)
        self.assertEqual(masters.mbpoll(img, 1, 0, 5), [1, 0, 1, 0, 1])
        self.assertEqual(masters.mbpoll(img, 3, 0, 2), [0x100, 0x101])
        self.assertEqual(read_server(HOSTS[0], self.ports[0], "coils", 5), [1, 0, 1, 0, 1])
        self.assertEqual(read_server(HOSTS[0], self.ports[0], "holding", 5), [0, 0x1111, 0x2222, 0x3333, 0x4444])

    def test_master1_without_a_slave_reports_each_transaction_in_turn(self):
        img, com1 = self.start_image("gw-tcp-master1", 1)
        text = com1.wait_for("Modbus TCP AO transaction error code = -2\n\r")
        first = text.index("Modbus TCP DI transaction error code = -1\n\r")
        self.assertLess(first, text.index("Modbus TCP DO transaction error code = -2\n\r"))
        self.assertLess(text.index("Modbus TCP DO transaction error code = -2"),
                        text.index("Modbus TCP AI transaction error code = -2"))
        # The master's failed connections do not count as clients of the module:
        # the command port still answers.
        self.assertIn("OK", gwtest.command(img, "30OK"))

    def test_master1_exception_ends_the_transaction_at_the_usual_pace(self):
        self.start_server(0, size=3)  # five discrete inputs or coils are beyond its tables: exception 2
        img, com1 = self.start_image("gw-tcp-master1", 1)
        success = "Modbus TCP read AI success AI[00]=0100 AI[01]=0101 \n\r"
        text = com1.wait_for(success, count=2)
        text = text[:text.rindex(success)]  # up to the second cycle's read
        self.assertIn("Modbus TCP DI transaction error code = 2\n\r", text)
        self.assertIn("Modbus TCP DO transaction error code = 2\n\r", text)
        # Each exception ends its transaction: the cycle goes on, nothing is resent at once.
        cycle = text[text.index("Modbus TCP DI transaction error code = 2"):]
        self.assertLess(cycle.index("DO transaction error code = 2"), cycle.index("read AI success"))
        self.assertEqual(text.count("DI transaction error code = 2"), text.count("DO transaction error code = 2"))

    def test_master_connection_counts_as_a_connection_for_udp_mode_2(self):
        proc = masters.start_peer([masters.TCP_SLAVE, HOSTS[0], str(self.ports[0]), "1", "100"])
        img, com1 = self.start_image("gw-tcp-master1", 1)
        com1.wait_for("Modbus TCP read DI success")
        # UDP mode 2 (the default): no search is answered while the master's connection is open.
        with self.assertRaises(AssertionError):
            gwtest.udp_search(img, timeout=2.0)
        masters.stop_peer(proc)
        com1.wait_for("transaction error code = -5\n\r")
        self.assertIn(b"MOLVENKR52T,80,", gwtest.udp_search(img))

    def test_master3_polls_the_others_while_one_is_absent_and_retries_it(self):
        self.start_server(0)
        self.start_server(2)
        img, com1 = self.start_image("gw-tcp-master3", 3)
        text = com1.wait_for("Modbus TCP write DO success\n\r", count=2)
        self.assertIn("Modbus TCP read DI success DI[00]=1 DI[01]=0 \n\r", text)
        self.assertIn("Modbus TCP AI transaction error code = -1\n\r", text)
        self.assertIn("Modbus TCP AI transaction error code = -2\n\r", text)
        self.assertEqual(read_server(HOSTS[2], self.ports[2], "coils", 5), [1, 0, 1, 0, 1])
        # The absent slave comes up: the next attempt after the reconnect interval reaches it.
        self.start_server(1)
        com1.wait_for("Modbus TCP read AI success AI[02]=0200 AI[03]=0201 AI[04]=0202 AI[05]=0203 AI[06]=0204 \n\r",
                      timeout=30)
        self.assertEqual(masters.mbpoll(img, 3, 2, 5), [0x200 + i for i in range(5)])


if __name__ == "__main__":
    unittest.main()
