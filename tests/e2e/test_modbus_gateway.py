"""The Modbus gateway end to end with real peers: Modbus/TCP clients (raw
frames, libmodbus, pymodbus) reach pymodbus RTU slave processes on the PTYs of
gateway ports; a serial master (mbpoll -m rtu, a pymodbus ASCII client) on
the PTY of a slave port reaches the module's own tables and a device behind
a gateway port."""
import os
import socket
import struct
import subprocess
import sys
import time
import tty
import unittest

import gwtest

HERE = os.path.dirname(os.path.abspath(__file__))
RTU_SLAVE = os.path.join(HERE, "clients", "rtu_slave.py")
MB_LIBMODBUS = os.path.join(gwtest.BIN_DIR, "tests", "mb_libmodbus")
PYTHON = "/usr/bin/python3"

TALMER, GATEWAY, RTU_SLAVE_MODE, ASCII_SLAVE_MODE = 0, 1, 3, 6


# The data model of clients/rtu_slave.py.
def holding(u, a):
    return (u * 100 + a) & 0xFFFF


def inputreg(u, a):
    return (u * 1000 + a) & 0xFFFF


def coil(u, a):
    return (a + u) % 2


def discrete(u, a):
    return (a + u + 1) % 2


def pack_bits(bits):
    out = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        if b:
            out[i // 8] |= 1 << (i % 8)
    return bytes(out)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise AssertionError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def check_sanitizers(img):
    err = img.proc.stderr.read().decode(errors="replace")
    if "AddressSanitizer" in err or "runtime error" in err:
        raise AssertionError("sanitizer report:\n" + err)


def set_ten_stations_per_port(img):
    """Net ID 1, 10 unit ids per gateway port (an erased EEPROM reads 255)."""
    with socket.create_connection(("127.0.0.1", img.port(502)), timeout=5) as s:
        s.sendall(struct.pack(">HHH", 1, 0, 7) + bytes([1, 0x6B, 2, 0, 1, 10, 0]))
        reply = recv_exact(s, 13)
    if reply[6:] != bytes([1, 0x6B, 2, 0, 1, 10, 0]):
        raise AssertionError("could not set the stations per port: %r" % reply)


def start_image(test_class, modes, baud):
    """gw-pab4 with its ports in the given modes (port: mode; others in the
    tunnel) at baud, gateway time-out 300 ms, 10 stations per port."""
    img = gwtest.Image("gw-pab4", fw_args=["/COM%d=%d,8,n,1" % (p, baud) for p in (3, 4, 5)]).start()
    try:
        img.wait_port(502, timeout=10)
    except AssertionError:
        img.stop()
        raise
    set_ten_stations_per_port(img)
    for port in range(1, 6):
        reply = gwtest.set_port_mode(img, port, baud, mode=modes.get(port, TALMER), timeout_ms=300)
        if reply is None or reply[11] == 0xFF:
            img.stop()
            raise AssertionError("could not set COM%d: %r" % (port, reply))
    return img


def start_slave(testcase, img, port, baud, units):
    path = os.path.join(img.state_dir, "com%d" % port)
    proc = subprocess.Popen([PYTHON, RTU_SLAVE, path, str(baud)] + [str(u) for u in units],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = proc.stdout.readline()
    if line.strip() != b"ready":
        proc.kill()
        raise AssertionError("RTU slave did not start: %r %r" % (line, proc.stderr.read()))
    time.sleep(0.3)  # the serial server has opened the line
    return proc


def stop_slave(proc):
    proc.kill()
    proc.wait()


class Gateway(unittest.TestCase):
    """COM3 and COM4 are gateway ports (unit ids 0..10 and 11..20); a pymodbus
    RTU slave on each PTY serves units 2 and 3 (COM3) and 12 (COM4)."""
    BAUD = 115200

    @classmethod
    def setUpClass(cls):
        cls.image = start_image(cls, {3: GATEWAY, 4: GATEWAY}, cls.BAUD)
        cls.port = cls.image.port(502)
        try:
            cls.slaves = [start_slave(cls, cls.image, 3, cls.BAUD, [2, 3]),
                          start_slave(cls, cls.image, 4, cls.BAUD, [12])]
        except AssertionError:
            cls.image.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        for s in cls.slaves:
            stop_slave(s)
        cls.image.stop()
        check_sanitizers(cls.image)

    def exchange(self, tid, frame, timeout=3):
        """One request on a fresh connection; the reply (tid, frame) or None."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(struct.pack(">HHH", tid, 0, len(frame)) + frame)
            try:
                head = recv_exact(s, 6)
            except socket.timeout:
                return None
            rtid, proto, length = struct.unpack(">HHH", head)
            self.assertEqual(proto, 0)
            return rtid, recv_exact(s, length)

    def libmodbus(self, unit, *args):
        out = subprocess.run([MB_LIBMODBUS, str(self.port), str(unit)] + [str(a) for a in args],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.strip()

    def pymodbus(self):
        from pymodbus.client import ModbusTcpClient
        client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=3)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        return client

    def test_every_function_code_passes_with_transaction_and_unit_id(self):
        u = 3
        cases = [
            ("read coils", bytes([u, 1, 0, 4, 0, 10]),
             bytes([u, 1, 2]) + pack_bits([coil(u, 4 + i) for i in range(10)])),
            ("read discrete inputs", bytes([u, 2, 0, 0, 0, 3]),
             bytes([u, 2, 1]) + pack_bits([discrete(u, i) for i in range(3)])),
            ("read holding", bytes([u, 3, 0, 7, 0, 2]),
             bytes([u, 3, 4]) + struct.pack(">HH", holding(u, 7), holding(u, 8))),
            ("read input", bytes([u, 4, 0, 1, 0, 1]), bytes([u, 4, 2]) + struct.pack(">H", inputreg(u, 1))),
            ("write coil", bytes([u, 5, 0, 150, 0xFF, 0]), bytes([u, 5, 0, 150, 0xFF, 0])),
            ("write register", bytes([u, 6, 0, 151, 0x12, 0x34]), bytes([u, 6, 0, 151, 0x12, 0x34])),
            ("write coils", bytes([u, 15, 0, 160, 0, 3, 1, 0x05]), bytes([u, 15, 0, 160, 0, 3])),
            ("write registers", bytes([u, 16, 0, 170, 0, 2, 4, 0, 1, 0, 2]), bytes([u, 16, 0, 170, 0, 2])),
            ("read back coils", bytes([u, 1, 0, 160, 0, 3]), bytes([u, 1, 1, 0x05])),
            ("read back registers", bytes([u, 3, 0, 170, 0, 2]), bytes([u, 3, 4, 0, 1, 0, 2])),
            ("exception", bytes([u, 3, 0x0F, 0xA0, 0, 1]), bytes([u, 0x83, 2])),
        ]
        for n, (what, request, reply) in enumerate(cases):
            with self.subTest(what):
                tid = 0x4A00 + n
                self.assertEqual(self.exchange(tid, request), (tid, reply))

    def test_clients_on_both_gateway_ports(self):
        self.assertEqual(self.libmodbus(2, "rh", 0, 3), "200 201 202")
        self.assertEqual(self.libmodbus(12, "ri", 5, 2), "%d %d" % (inputreg(12, 5), inputreg(12, 6)))
        self.assertEqual(self.libmodbus(12, "wh", 20, 777), "ok")
        client = self.pymodbus()
        self.assertEqual(client.read_holding_registers(20, 1, slave=12).registers, [777])
        self.assertEqual(client.read_coils(0, 4, slave=2).bits[:4], [bool(coil(2, a)) for a in range(4)])
        self.assertFalse(client.write_registers(30, [5, 6], slave=3).isError())
        self.assertEqual(self.libmodbus(3, "rh", 30, 2), "5 6")

    def test_silent_device_gives_no_reply_and_the_next_request_works(self):
        start = time.monotonic()
        self.assertIsNone(self.exchange(7, bytes([5, 3, 0, 0, 0, 1]), timeout=1.0))  # nobody is unit 5
        self.assertGreaterEqual(time.monotonic() - start, 0.9)
        self.assertIsNone(self.exchange(8, bytes([25, 3, 0, 0, 0, 1]), timeout=0.5))  # no port covers 25
        self.assertEqual(self.exchange(9, bytes([2, 3, 0, 1, 0, 1])), (9, bytes([2, 3, 2]) + struct.pack(">H", 201)))

    def test_long_reads_come_back_whole(self):
        u = 2  # no test writes unit 2's registers
        for n, count in enumerate((1, 40, 64, 100, 120, 125)):
            with self.subTest(registers=count):
                tid = 0x5100 + n
                data = b"".join(struct.pack(">H", holding(u, a)) for a in range(count))
                self.assertEqual(self.exchange(tid, bytes([u, 3, 0, 0, 0, count])),
                                 (tid, bytes([u, 3, 2 * count]) + data))
        self.assertEqual(self.libmodbus(u, "ri", 0, 125), " ".join(str(inputreg(u, a)) for a in range(125)))

    def test_pipelined_requests_on_one_connection_come_back_in_order(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            frames = [struct.pack(">HHH", 100 + k, 0, 6) + bytes([2, 3, 0, k, 0, 1]) for k in range(4)]
            for f in frames:
                s.sendall(f)
                time.sleep(0.01)  # separate reads: each is a request of its own
            for k in range(4):
                tid, _, length = struct.unpack(">HHH", recv_exact(s, 6))
                self.assertEqual((tid, recv_exact(s, length)), (100 + k, bytes([2, 3, 2]) + struct.pack(">H", 200 + k)))


class GatewayAt9600(Gateway):
    BAUD = 9600


class SerialSlaves(unittest.TestCase):
    """COM3 is a gateway port with a pymodbus RTU slave serving unit 2; COM4 is
    an RTU slave port and COM5 an ASCII slave port of the module (Net ID 1)."""
    BAUD = 115200

    @classmethod
    def setUpClass(cls):
        cls.image = start_image(cls, {3: GATEWAY, 4: RTU_SLAVE_MODE, 5: ASCII_SLAVE_MODE}, cls.BAUD)
        try:
            cls.slave = start_slave(cls, cls.image, 3, cls.BAUD, [2])
        except AssertionError:
            cls.image.stop()
            raise
        client = socket.create_connection(("127.0.0.1", cls.image.port(502)), timeout=5)
        with client:  # the module's own holding registers 40..42
            client.sendall(struct.pack(">HHH", 1, 0, 13) + bytes([1, 16, 0, 40, 0, 3, 6, 0, 11, 0, 22, 0, 33]))
            recv_exact(client, 12)

    @classmethod
    def tearDownClass(cls):
        stop_slave(cls.slave)
        cls.image.stop()
        check_sanitizers(cls.image)

    def pty(self, port):
        return os.readlink(os.path.join(self.image.state_dir, "com%d" % port))

    def mbpoll_rtu(self, unit, *args):
        out = subprocess.run(["mbpoll", "-m", "rtu", "-b", str(self.BAUD), "-P", "none", "-a", str(unit), "-0", "-1",
                              "-o", "2"] + list(args) + [self.pty(4)], capture_output=True, text=True, timeout=30)
        return out.returncode, out.stdout + out.stderr

    def values(self, text):
        import re
        return [int(v) for v in re.findall(r"^\[\d+\]:\s+(-?\d+)", text, re.M)]

    def test_mbpoll_rtu_reads_the_module_and_a_device_behind_the_gateway(self):
        rc, out = self.mbpoll_rtu(1, "-t", "4", "-r", "40", "-c", "3")
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.values(out), [11, 22, 33])
        rc, out = self.mbpoll_rtu(2, "-t", "4", "-r", "10", "-c", "2")
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.values(out), [holding(2, 10), holding(2, 11)])
        rc, out = self.mbpoll_rtu(2, "-t", "0", "-r", "0", "-c", "5")
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.values(out), [coil(2, a) for a in range(5)])

    def test_pymodbus_ascii_master_reads_the_module_and_a_device_behind_the_gateway(self):
        from pymodbus.client import ModbusSerialClient
        from pymodbus.transaction import ModbusAsciiFramer
        client = ModbusSerialClient(port=self.pty(5), framer=ModbusAsciiFramer, baudrate=self.BAUD, timeout=2)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        self.assertEqual(client.read_holding_registers(40, 3, slave=1).registers, [11, 22, 33])
        self.assertEqual(client.read_input_registers(3, 2, slave=2).registers, [inputreg(2, 3), inputreg(2, 4)])
        self.assertFalse(client.write_register(60, 4321, slave=2).isError())
        self.assertEqual(client.read_holding_registers(60, 1, slave=2).registers, [4321])

    def test_bad_frames_on_the_slave_port_get_no_reply_and_the_next_one_works(self):
        fd = os.open(self.pty(4), os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(fd)
            os.write(fd, bytes([1, 3, 0, 40, 0, 1, 0x00, 0x00]))  # bad CRC
            time.sleep(0.3)
            os.set_blocking(fd, False)
            try:
                stray = os.read(fd, 100)
            except BlockingIOError:
                stray = b""
            self.assertEqual(stray, b"")
        finally:
            os.close(fd)
        rc, out = self.mbpoll_rtu(1, "-t", "4", "-r", "41", "-c", "1")
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.values(out), [22])


if __name__ == "__main__":
    unittest.main()
