"""The serial tunnel end to end: a TCP client on a data port and a second
process on the port's PTY exchange random bytes both ways; line settings
changed on the command port show on the PTY."""
import os
import select
import socket
import termios
import threading
import time
import tty
import unittest

import gwtest

MIB = 1024 * 1024


def sanitized_build():
    """A sanitizer build runs the board too slowly for 921600 baud in real time."""
    try:
        with open(os.path.join(gwtest.BIN_DIR, "CMakeCache.txt")) as f:
            return "GW_SANITIZE:BOOL=ON" in f.read()
    except OSError:
        return False


def open_pty(img, port):
    path = os.path.join(img.state_dir, "com%d" % port)
    gwtest.wait_for(lambda: os.path.exists(path), timeout=5, what=path)
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    return fd


def start(port, baud):
    """The module with its bridge in mode 0 and the port in the tunnel at baud."""
    img = gwtest.Image("gw-pab4")
    gwtest.write_settings(img.state_dir, op_mode=0, com={port: (baud, 8, 0, 1)}, port_modes={port: 0})
    img.start()
    img.wait_port(10000 + port)
    return img


class Transfer:
    """Writes a payload to one end and reads the other end's bytes, on a
    thread of its own."""

    def __init__(self, write, read_fileno, read, payload):
        self.write, self.read_fileno, self.read, self.payload = write, read_fileno, read, payload
        self.got = bytearray()

    def sender(self):
        view = memoryview(self.payload)
        while view:
            n = self.write(view[:4096])
            view = view[n:]

    def receiver(self, deadline):
        while len(self.got) < len(self.payload) and time.monotonic() < deadline:
            r, _, _ = select.select([self.read_fileno], [], [], 0.5)
            if r:
                try:
                    chunk = self.read(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                if not chunk:
                    break
                self.got += chunk

    def run_alone(self, rate):
        """Sends and receives the payload with nothing else on the line, the
        receiver bounded by the time the bytes take at rate (bytes per
        second) and some."""
        limit = time.monotonic() + 30 + 3 * len(self.payload) / rate
        sender = threading.Thread(target=self.sender, daemon=True)
        receiver = threading.Thread(target=self.receiver, args=(limit,), daemon=True)
        sender.start()
        receiver.start()
        receiver.join()


def write_fd(fd):
    def write(data):
        while True:
            try:
                return os.write(fd, data)
            except BlockingIOError:
                select.select([], [fd], [], 0.5)
    return write


def write_all(fd, data):
    view = memoryview(data)
    write = write_fd(fd)
    while view:
        view = view[write(view):]


def exchange(testcase, img, port, nbytes, rate):
    fd = open_pty(img, port)
    sock = socket.create_connection(("127.0.0.1", img.port(10000 + port)), timeout=10)
    try:
        time.sleep(0.2)  # the module has accepted
        limit = time.monotonic() + 30 + 3 * nbytes / rate  # rate in bytes per second
        to_serial = Transfer(sock.send, fd, lambda n: os.read(fd, n), os.urandom(nbytes))
        to_tcp = Transfer(write_fd(fd), sock.fileno(), sock.recv, os.urandom(nbytes))
        threads = [threading.Thread(target=to_serial.sender), threading.Thread(target=to_tcp.sender),
                   threading.Thread(target=to_serial.receiver, args=(limit,)),
                   threading.Thread(target=to_tcp.receiver, args=(limit,))]
        sock.setblocking(True)
        for t in threads:
            t.daemon = True
            t.start()
        for t in threads[2:]:
            t.join()
        for name, tr in (("TCP -> serial", to_serial), ("serial -> TCP", to_tcp)):
            testcase.assertEqual(len(tr.got), nbytes, name + ": bytes lost")
            testcase.assertTrue(tr.got == tr.payload, name + ": bytes changed or reordered")
    finally:
        sock.close()
        os.close(fd)


class TunnelExchange(unittest.TestCase):
    def run_exchange(self, port, baud):
        img = start(port, baud)
        try:
            exchange(self, img, port, MIB, baud / 10)
        finally:
            img.stop()

    def test_com3_115200(self):
        self.run_exchange(3, 115200)

    @unittest.skipIf(sanitized_build(), "a sanitizer build cannot keep 921600 baud in real time")
    def test_com3_921600(self):
        self.run_exchange(3, 921600)

    def test_com1_115200(self):
        img = start(1, 115200)
        try:
            if not os.path.exists(os.path.join(img.state_dir, "com1")):
                self.skipTest("COM1 has no host wire on this board")
            exchange(self, img, 1, MIB, 11520)
        finally:
            img.stop()


    def test_com2_rs485_one_direction_at_a_time(self):
        """COM2 is half duplex: each direction in turn, with no self-echo."""
        img = start(2, 115200)
        fd = open_pty(img, 2)
        sock = socket.create_connection(("127.0.0.1", img.port(10002)), timeout=10)
        try:
            time.sleep(0.2)  # the module has accepted
            n = 64 * 1024
            to_serial = Transfer(sock.send, fd, lambda k: os.read(fd, k), os.urandom(n))
            to_serial.run_alone(11520)
            self.assertEqual(to_serial.got, to_serial.payload, "TCP -> COM2")
            sock.setblocking(True)
            to_tcp = Transfer(write_fd(fd), sock.fileno(), sock.recv, os.urandom(n))
            to_tcp.run_alone(11520)
            self.assertEqual(to_tcp.got, to_tcp.payload, "COM2 -> TCP")
        finally:
            sock.close()
            os.close(fd)
            img.stop()


class TunnelLineSettings(unittest.TestCase):
    def test_commands_02_and_03_reach_the_pty(self):
        img = start(3, 115200)
        try:
            fd = open_pty(img, 3)
            try:
                self.assertEqual(gwtest.command(img, "0239600").strip(), "OK")
                self.assertEqual(gwtest.command(img, "0337E2").strip(), "OK")

                # A PTY keeps the rate and the stop bits; Linux forces 8 bits
                # without parity on it, so those show in the port's status.
                def settled():
                    a = termios.tcgetattr(fd)
                    return a[4] == termios.B9600 and a[5] == termios.B9600 and a[2] & termios.CSTOPB
                gwtest.wait_for(settled, timeout=5, what="termios of the PTY")
                self.assertEqual(gwtest.command(img, "163").strip(), "9600,7,E,2")
                self.assertEqual(gwtest.command(img, "02338400").strip(), "OK")
                self.assertEqual(gwtest.command(img, "0338N1").strip(), "OK")
                gwtest.wait_for(lambda: termios.tcgetattr(fd)[4] == termios.B38400 and
                                not termios.tcgetattr(fd)[2] & termios.CSTOPB, timeout=5, what="38400, 1 stop bit")
            finally:
                os.close(fd)
        finally:
            img.stop()


class TunnelClients(unittest.TestCase):
    def test_many_clients_in_mode_0_all_get_every_byte(self):
        img = start(3, 115200)
        try:
            fd = open_pty(img, 3)
            clients = []
            try:
                for _ in range(20):
                    clients.append(socket.create_connection(("127.0.0.1", img.port(10003)), timeout=10))
                time.sleep(0.3)
                payload = bytes(range(256)) * 16
                write_all(fd, payload)
                for c in clients:
                    got = b""
                    c.settimeout(10)
                    while len(got) < len(payload):
                        chunk = c.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                    self.assertEqual(got, payload)
            finally:
                for c in clients:
                    c.close()
                os.close(fd)
        finally:
            img.stop()


if __name__ == "__main__":
    unittest.main()
