"""The Modbus RTU master images poll a pymodbus RTU slave on COM2's PTY,
print their outcomes on COM1's PTY, and mbpoll on port 502 reads back what
they stored."""
import os
import unittest

import gwtest
import masters

BAUD = 115200


class RtuMasterImage(unittest.TestCase):
    """gw-rtu-master: slave 1, discrete inputs and input registers from 100,
    coils and holding registers written from the tables."""

    def setUp(self):
        self.img = gwtest.Image("gw-rtu-master").start()
        self.addCleanup(masters.check_sanitizers, self.img)
        self.addCleanup(self.img.stop)
        self.img.wait_port(502)
        self.com1 = masters.PtyText(self.img, 1)
        self.addCleanup(self.com1.close)

    def start_slave(self, *units):
        path = os.path.join(self.img.state_dir, "com2")
        slave = masters.start_peer([masters.RTU_SLAVE, path, str(BAUD)] + [str(u) for u in units])
        self.addCleanup(masters.stop_peer, slave)

    def test_cycle_stores_the_slave_data_and_reports_each_step(self):
        self.start_slave(1)
        text = self.com1.wait_for("Modbus RTU write AO success\n\r", count=2)
        for line in ("Modbus RTU read DI success", "Modbus RTU write DO success\n\r", "Modbus RTU read AI success"):
            self.assertIn(line, text)
        # rtu_slave.py: discrete input a of unit 1 is a % 2, input register a is 1000 + a.
        self.assertIn("DI[00]=0 DI[01]=1 DI[02]=0 ", text)
        self.assertIn("AI[00]=%04X AI[01]=%04X " % (1100, 1101), text)
        self.assertEqual(masters.mbpoll(self.img, 1, 0, 50), [i % 2 for i in range(50)])
        self.assertEqual(masters.mbpoll(self.img, 3, 0, 8), [1100 + i for i in range(8)])
        self.assertEqual(masters.mbpoll(self.img, 4, 0, 8), [0x1111 * i for i in range(8)])
        self.assertEqual(masters.mbpoll(self.img, 0, 0, 5), [0, 1, 0, 1, 0])

    def test_without_a_slave_every_step_reports_its_time_out(self):
        text = self.com1.wait_for("Modbus RTU write AO error code=-2\n\r")
        for what in ("read DI", "write DO", "read AI"):
            self.assertIn("Modbus RTU %s error code=-2\n\r" % what, text)
        self.assertNotIn("success", text)


class RtuSlave2Image(unittest.TestCase):
    """gw-rtu-slave2: slave 2 polled without blocking, every 200 ms."""

    def test_alternating_transactions_fill_the_tables(self):
        img = gwtest.Image("gw-rtu-slave2").start()
        self.addCleanup(masters.check_sanitizers, img)
        self.addCleanup(img.stop)
        img.wait_port(502)
        com1 = masters.PtyText(img, 1)
        self.addCleanup(com1.close)
        slave = masters.start_peer([masters.RTU_SLAVE, os.path.join(img.state_dir, "com2"), str(BAUD), "2"])
        self.addCleanup(masters.stop_peer, slave)
        text = com1.wait_for("[Modbus/RTU Slave #2]==> DO ok\r\n", count=2)
        # rtu_slave.py: discrete input a of unit 2 is (a + 3) % 2.
        self.assertIn("[Modbus/RTU Slave #2]==> DI ok  DI[00]=1 DI[01]=0 DI[02]=1 DI[03]=0 DI[04]=1 \r\n", text)
        self.assertEqual(masters.mbpoll(img, 1, 0, 5), [1, 0, 1, 0, 1])
        self.assertEqual(masters.mbpoll(img, 0, 0, 5), [1, 0, 1, 0, 1])
        # The bridge on port 9999 stays open in this image.
        self.assertTrue(gwtest.can_connect(img.port(9999)))


if __name__ == "__main__":
    unittest.main()
