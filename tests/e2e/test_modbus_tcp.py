"""Modbus/TCP server of gw-pab4 against three independent real clients: mbpoll,
libmodbus (tests/e2e/clients/mb_libmodbus.cpp) and pymodbus 3."""
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import threading
import unittest

import gwtest



mbap = gwtest.mbap
recv_frame = gwtest.recv_frame


class ModbusTcp(gwtest.ModbusClients, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = gwtest.started(gwtest.Image("gw-pab4"), 502)
        cls.port = cls.image.port(502)
        cls.take_ports_out_of_the_gateway()

    @classmethod
    def tearDownClass(cls):
        cls.image.stop()
        gwtest.check_sanitizers(cls.image)

    @classmethod
    def raw(cls, frame, tid=1):
        with socket.create_connection(("127.0.0.1", cls.port), timeout=5) as s:
            s.sendall(mbap(tid, frame))
            rtid, reply = recv_frame(s)
            assert rtid == tid
            return reply

    @classmethod
    def take_ports_out_of_the_gateway(cls):
        """A fresh board has every port in gateway mode; put them in the tunnel."""
        count = cls.raw(bytes([1, 0x6B, 1]))[3]
        for port in range(1, count + 1):
            r = cls.raw(bytes([1, 0x6B, 3, port]))
            cls.raw(bytes([1, 0x6B, 4]) + r[3:11] + bytes([0]) + r[12:14])

    # --- clients -----------------------------------------------------------------

    def mbpoll(self, *args, values=()):
        out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(self.port), "-a", "1", "-0", "-1", "-o", "2"] +
                             list(args) + ["127.0.0.1"] + [str(v) for v in values], capture_output=True, text=True,
                             timeout=30)
        return out.returncode, out.stdout + out.stderr

    def mbpoll_read(self, table, addr, count):
        rc, out = self.mbpoll("-t", table, "-r", str(addr), "-c", str(count))
        self.assertEqual(rc, 0, out)
        return [int(v) for v in re.findall(r"^\[\d+\]:\s+(-?\d+)", out, re.M)]

    # --- every table from every client ----------------------------------------------

    def test_mbpoll_reads_and_writes_every_table(self):
        rc, out = self.mbpoll("-t", "4", "-r", "10", values=(111, 65314, 333))
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.mbpoll_read("4", 10, 3), [111, 65314, 333])
        rc, out = self.mbpoll("-t", "0", "-r", "20", values=(1, 0, 1))
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.mbpoll_read("0", 20, 3), [1, 0, 1])
        self.assertEqual(self.mbpoll_read("3", 16, 1), [0x5A1E])  # the user module's demonstration value
        self.assertEqual(self.mbpoll_read("1", 17, 1), [1])
        self.assertEqual(self.libmodbus("rh", 10, 3), "111 65314 333")

    def test_libmodbus_reads_and_writes_every_table(self):
        self.assertEqual(self.libmodbus("whs", 30, 1, 2, 65535), "ok")
        self.assertEqual(self.libmodbus("wh", 33, 4), "ok")
        self.assertEqual(self.libmodbus("rh", 30, 4), "1 2 65535 4")
        self.assertEqual(self.libmodbus("wcs", 40, 1, 1, 0, 1, 1, 0, 0, 0, 1), "ok")
        self.assertEqual(self.libmodbus("wc", 49, 1), "ok")
        self.assertEqual(self.libmodbus("rc", 40, 10), "1 1 0 1 1 0 0 0 1 1")
        self.assertEqual(self.libmodbus("ri", 16, 1), str(0x5A1E))
        self.assertEqual(self.libmodbus("rd", 17, 1), "1")
        client = self.pymodbus()
        self.assertEqual(client.read_holding_registers(30, 4, slave=1).registers, [1, 2, 65535, 4])

    def test_pymodbus_reads_and_writes_every_table(self):
        client = self.pymodbus()
        self.assertFalse(client.write_registers(50, [7, 8, 9], slave=1).isError())
        self.assertFalse(client.write_register(99, 0x8000, slave=1).isError())
        self.assertEqual(client.read_holding_registers(50, 3, slave=1).registers, [7, 8, 9])
        self.assertEqual(client.read_holding_registers(99, 1, slave=1).registers, [0x8000])
        self.assertFalse(client.write_coils(60, [True, False, True], slave=1).isError())
        self.assertFalse(client.write_coil(63, True, slave=1).isError())
        self.assertEqual(client.read_coils(60, 4, slave=1).bits[:4], [True, False, True, True])
        self.assertEqual(client.read_input_registers(16, 1, slave=1).registers, [0x5A1E])
        self.assertTrue(client.read_discrete_inputs(17, 1, slave=1).bits[0])
        self.assertEqual(self.libmodbus("rh", 50, 3), "7 8 9")
        self.assertEqual(self.mbpoll_read("0", 60, 4), [1, 0, 1, 1])

    def test_exceptions_agree_across_clients(self):
        client = self.pymodbus()
        r = client.read_holding_registers(99, 2, slave=1)
        self.assertTrue(r.isError())
        self.assertEqual(r.exception_code, 2)
        r = client.read_coils(0, 2001, slave=1)
        self.assertTrue(r.isError())
        self.assertEqual(r.exception_code, 3)
        self.assertEqual(self.libmodbus("rh", 100, 1), "exception 2")
        self.assertEqual(self.raw(bytes([1, 4, 0, 0, 0, 126])), bytes([1, 0x84, 3]))
        self.assertEqual(self.raw(bytes([1, 7])), bytes([1, 0x87, 1]))
        rc, out = self.mbpoll("-t", "4", "-r", "100", "-c", "1")
        self.assertIn("Illegal data address", out)

    # --- framing -------------------------------------------------------------------------

    def test_pipelined_requests_each_answered(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(b"".join(mbap(100 + i, bytes([1, 6, 0, 70 + i, 0, i])) for i in range(5)) +
                      mbap(200, bytes([1, 3, 0, 70, 0, 5])))
            for i in range(5):
                self.assertEqual(recv_frame(s), (100 + i, bytes([1, 6, 0, 70 + i, 0, i])))
            self.assertEqual(recv_frame(s), (200, bytes([1, 3, 10, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4])))

    def test_request_split_across_writes(self):
        req = mbap(7, bytes([1, 16, 0, 80, 0, 2, 4, 0x12, 0x34, 0x56, 0x78]))
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for cut in (3, 9):
                s.sendall(req[:cut])
                s.sendall(req[cut:])
                self.assertEqual(recv_frame(s), (7, bytes([1, 16, 0, 80, 0, 2])))
            for b in req:  # one byte per write
                s.send(bytes([b]))
            self.assertEqual(recv_frame(s), (7, bytes([1, 16, 0, 80, 0, 2])))
        self.assertEqual(self.libmodbus("rh", 80, 2), "%d %d" % (0x1234, 0x5678))

    def test_foreign_unit_ids_are_dropped(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=1.5) as s:
            for unit in (0xFF, 0x07):
                s.sendall(mbap(1, bytes([unit, 3, 0, 0, 0, 1])))
                with self.assertRaises(socket.timeout):
                    s.recv(100)
            s.settimeout(5)
            s.sendall(mbap(2, bytes([1, 3, 0, 0, 0, 1])))
            self.assertEqual(recv_frame(s)[0], 2)

    def test_private_codes_answer_any_unit(self):
        self.assertEqual(self.raw(bytes([0x33, 0x6B, 0, 0])), bytes([0x33, 0x6B, 0, 0, 1, 7, 2, 11, 5, 26]))
        a = self.raw(bytes([0x44, 0x13, 1, 2]))
        self.assertEqual(a[:3], bytes([0x44, 0x13, 3]))
        self.assertEqual(len(a), 6)

    def test_ten_clients_at_once(self):
        errors = []

        def worker(k):
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                    for i in range(20):
                        s.sendall(mbap(i, bytes([1, 6, 0, k, 0, i])))
                        self.assertEqual(recv_frame(s), (i, bytes([1, 6, 0, k, 0, i])))
            except Exception as e:  # collected for the main thread
                errors.append("client %d: %r" % (k, e))

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(self.libmodbus("rh", 0, 10), " ".join(["19"] * 10))

    def test_malformed_frames_change_nothing(self):
        pattern = [(i * 37) & 0xFFFF for i in range(100)]
        client = self.pymodbus()
        for start in range(0, 100, 50):
            self.assertFalse(client.write_registers(start, pattern[start:start + 50], slave=1).isError())
        rng = random.Random(502)
        bad = [
            b"\x00\x01\x00",  # short MBAP
            mbap(1, b"")[:6],  # length 0
            struct.pack(">HHH", 1, 0, 1) + b"\x01",  # length 1: no function code
            struct.pack(">HHH", 1, 0, 300) + b"\x01\x03" + bytes(298),  # length beyond a frame
            struct.pack(">HHH", 1, 0, 3) + bytes([1, 16, 0]),  # write without its fields
            bytes(rng.randrange(256) for _ in range(1520)),
            b"",  # connect and close without a byte
        ]
        for data in bad:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                s.sendall(data)
                try:
                    s.recv(2000)
                except socket.timeout:
                    pass
        got = []
        for start in range(0, 100, 50):
            got += client.read_holding_registers(start, 50, slave=1).registers
        self.assertEqual(got, pattern)
        self.assertEqual(self.raw(bytes([1, 16, 0, 0, 0, 2, 3, 0, 0, 0])), bytes([1, 0x90, 3]))


if __name__ == "__main__":
    unittest.main()
