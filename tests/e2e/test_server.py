"""The server's start-up, command port, bridge port and socket table, against
the image binaries with real TCP clients."""
import os
import shutil
import socket
import struct
import time
import unittest

import gwtest

# The gw-pab4 port table with its defaults: command port, COM1 and COM2, 502, 80, 23.
PAB4_PORTS = (10000, 10001, 10002, 502, 80, 23)


def connect(image, port, source="127.0.0.1"):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", image.port(port)))
    return s


def read_exactly(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def quiet(s, wait=0.3):
    """Bytes that arrive within a short wait (b"" for none)."""
    s.settimeout(wait)
    try:
        return s.recv(4096)
    except socket.timeout:
        return b""
    finally:
        s.settimeout(10)


def closed_by_peer(s):
    s.settimeout(10)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


class ServerCase(unittest.TestCase):
    image_name = "gw-pab4"
    fw_args = ()

    def setUp(self):
        self.image = gwtest.Image(self.image_name, fw_args=self.fw_args)
        self.image.start()
        self.image.wait_port(10000)

    def tearDown(self):
        self.image.stop()
        shutil.rmtree(self.image.state_dir, ignore_errors=True)

    def ask(self, s, text, reply_len):
        s.sendall(text)
        return read_exactly(s, reply_len)


class CommandPort(ServerCase):
    def test_listens_on_every_port_of_its_table(self):
        for p in PAB4_PORTS:  # the listeners open one after another as the module starts
            self.image.wait_port(p)
        self.assertFalse(gwtest.can_connect(self.image.port(9999)))  # the reference image closes the bridge port

    def test_echo_undefined_and_several_commands_in_one_segment(self):
        with connect(self.image, 10000) as s:
            self.assertEqual(self.ask(s, b"30hello\r\n", 7), b"30hello")
            self.assertEqual(self.ask(s, b"38\r\n", 19), b"Not defined command")
            want = b"30a30bNot defined command30c"
            self.assertEqual(self.ask(s, b"30a\r\n30b\n\r38\r\n30c", len(want)), want)
            self.assertEqual(quiet(s), b"")

    def test_bad_input_leaves_the_server_serving(self):
        with connect(self.image, 10000) as keeper:
            with connect(self.image, 10000) as s:
                s.sendall(bytes(range(256)) * 4)
                s.sendall(b"\r\n" * 700)
                s.sendall(b"9" * 1520)
                s.sendall(b"".join(b"30x\r\n" for _ in range(40)))
            r = connect(self.image, 10001)
            r.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            r.sendall(b"data for the port")
            r.close()  # abrupt reset
            self.assertEqual(self.ask(keeper, b"30still\r\n", 7), b"30still")

    def test_quit_ends_the_process(self):
        with connect(self.image, 10000) as s:
            self.assertEqual(self.ask(s, b"00quit\r\n", 2), b"OK")
        self.assertEqual(self.image.proc.wait(20), 0)

    def test_socket_exhaustion_and_recovery(self):
        keeper = connect(self.image, 10000)
        self.assertEqual(self.ask(keeper, b"30k\r\n", 3), b"30k")
        clients = []
        for _ in range(40):
            try:
                clients.append(connect(self.image, 10000))
            except OSError:
                pass
        served = refused = 0
        for c in clients:
            try:
                c.sendall(b"30n\r\n")
                if read_exactly(c, 3) == b"30n":
                    served += 1
                else:
                    refused += 1
            except OSError:
                refused += 1
        self.assertGreater(served, 0)
        self.assertGreater(refused, 0)  # 32 sockets, 6 of them listeners
        self.assertEqual(self.ask(keeper, b"30k\r\n", 3), b"30k")
        for c in clients:
            c.close()
        late = gwtest.wait_for(lambda: self._served_client(), what="a new client served")
        late.close()
        keeper.close()

    def _served_client(self):
        try:
            c = connect(self.image, 10000)
            c.sendall(b"30z\r\n")
            if read_exactly(c, 3) == b"30z":
                return c
            c.close()
        except OSError:
            pass
        return None


class SameClientLock(ServerCase):
    fw_args = ("/S1",)

    def test_one_client_one_connection_per_port(self):
        # The start-up probe held the lock until the server saw it close.
        first = gwtest.wait_for(lambda: self._echo_from("127.0.0.1"), what="first client served")
        other = connect(self.image, 10000, "127.0.0.2")
        self.assertTrue(closed_by_peer(other))
        other.close()
        second_on_port = connect(self.image, 10000, "127.0.0.1")
        self.assertTrue(closed_by_peer(second_on_port))
        second_on_port.close()
        data_port = connect(self.image, 10001, "127.0.0.1")
        self.assertEqual(quiet(data_port), b"")
        first.close()
        data_port.close()
        late = gwtest.wait_for(lambda: self._echo_from("127.0.0.2"), what="lock released")
        late.close()

    def _echo_from(self, source):
        c = connect(self.image, 10000, source)
        try:
            c.sendall(b"30b\r\n")
            if read_exactly(c, 3) == b"30b":
                return c
        except OSError:
            pass
        c.close()
        return None


class BridgePort(ServerCase):
    image_name = "gw-tcp-master1"

    def test_segments_come_back_unchanged(self):
        self.image.wait_port(9999)
        with connect(self.image, 9999) as s:
            self.assertEqual(self.ask(s, bytes(range(10)), 10), bytes(range(10)))
            block = bytes((i * 7) & 0xFF for i in range(1520))
            self.assertEqual(self.ask(s, block, 1520), block)


class TakenPort(unittest.TestCase):
    def test_start_ends_with_an_error_when_a_port_is_taken(self):
        offset = gwtest.free_offset()
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", offset + 10000))
        blocker.listen(1)
        image = gwtest.Image(offset=offset)
        try:
            image.start()
            code = image.proc.wait(20)
            self.assertNotEqual(code, 0)
            self.assertIn(b"cannot bind 127.0.0.1:%d" % (offset + 10000), image.proc.stderr.read())
        finally:
            image.stop()
            blocker.close()
            shutil.rmtree(image.state_dir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
