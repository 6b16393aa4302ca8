"""Streams through COM3 in the tunnel at 921600 baud with writers that keep
the line full (no pacing): 1 MiB each way, each direction alone and then
both at once, and once more while the runner is stopped and continued a few
times in the middle. Every byte must arrive, in order. The test files
test_serial_stream_*.py run this on one network each."""
import os
import select
import signal
import socket
import threading
import time
import tty

import gwtest

PORT = 3
BAUD = 921600
NBYTES = 1024 * 1024
STALL = 10.0  # seconds without progress that end a transfer


class Flow:
    """One direction: a thread writes the payload as fast as the far end takes
    it, another reads what arrives."""

    def __init__(self, name, write, writable, read, readable):
        self.name, self.write, self.writable, self.read, self.readable = name, write, writable, read, readable
        self.payload = os.urandom(NBYTES)
        self.got = bytearray()
        self.threads = [threading.Thread(target=self.send, daemon=True),
                        threading.Thread(target=self.receive, daemon=True)]

    def send(self):
        view = memoryview(self.payload)
        while view:
            try:
                n = self.write(view[:65536])
            except (BlockingIOError, InterruptedError):
                select.select([], [self.writable], [], 0.5)
                continue
            except OSError:
                return
            view = view[n:]

    def receive(self):
        last = time.monotonic()
        while len(self.got) < NBYTES and time.monotonic() - last < STALL:
            if not select.select([self.readable], [], [], 0.5)[0]:
                continue
            try:
                chunk = self.read(65536)
            except (BlockingIOError, InterruptedError):
                continue
            if not chunk:
                return
            self.got += chunk
            last = time.monotonic()

    def start(self):
        for t in self.threads:
            t.start()

    def join(self):
        for t in self.threads:
            t.join()


class StreamCases:
    """Mixed into a unittest.TestCase with NET set to the runner's --net."""

    NET = "host"

    def setUp(self):
        board, fw = ([], []) if self.NET == "host" else (["--net", self.NET], ["/DHCP=1"])
        offset = gwtest.free_offset()
        while offset + 52520 > 65535:  # slirp forwards the UDP service too
            offset = gwtest.free_offset()
        self.img = gwtest.Image("gw-pab4", board_args=board, fw_args=fw, offset=offset)
        self.img.start()
        self.addCleanup(self.img.stop)
        self.img.wait_port(10000, timeout=30)
        self.img.wait_port(502, timeout=30)  # the mode is set through Modbus/TCP
        self.assertEqual(gwtest.command(self.img, "26SAVE=1,M=0").strip(), "SAVE=1,M=0")
        self.assertIsNotNone(gwtest.set_port_mode(self.img, PORT, BAUD, mode=0))
        path = os.path.join(self.img.state_dir, "com%d" % PORT)
        self.pty = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, self.pty)
        tty.setraw(self.pty)
        self.sock = socket.create_connection(("127.0.0.1", self.img.port(10000 + PORT)), timeout=10)
        self.addCleanup(self.sock.close)
        self.sock.setblocking(False)
        # One byte each way: the connection is accepted and in the tunnel.
        self.handshake(lambda: self.sock.send(b"a"), self.pty, lambda: os.read(self.pty, 16), b"a")
        self.handshake(lambda: os.write(self.pty, b"b"), self.sock, lambda: self.sock.recv(16), b"b")

    def handshake(self, send, readable, read, expect):
        send()
        got = b""
        end = time.monotonic() + 20
        while got != expect and time.monotonic() < end:
            if select.select([readable], [], [], 0.5)[0]:
                got += read()
        self.assertEqual(got, expect, "the tunnel carries a first byte")

    def flows(self, directions):
        make = {
            "serial -> TCP": lambda: Flow("serial -> TCP", lambda b: os.write(self.pty, b), self.pty,
                                          self.sock.recv, self.sock),
            "TCP -> serial": lambda: Flow("TCP -> serial", self.sock.send, self.sock,
                                          lambda n: os.read(self.pty, n), self.pty),
        }
        return [make[d]() for d in directions]

    def check(self, flows):
        for f in flows:
            self.assertEqual(len(f.got), NBYTES, "%s at %d baud: bytes lost" % (f.name, BAUD))
            self.assertTrue(f.got == f.payload, "%s at %d baud: bytes changed or out of order" % (f.name, BAUD))

    def stream(self, directions):
        flows = self.flows(directions)
        for f in flows:
            f.start()
        for f in flows:
            f.join()
        self.check(flows)

    def test_each_direction_alone(self):
        for direction in ("serial -> TCP", "TCP -> serial"):
            with self.subTest(direction=direction):
                self.stream([direction])

    def test_both_at_once(self):
        self.stream(["serial -> TCP", "TCP -> serial"])

    def test_both_at_once_while_the_runner_is_stopped_and_continued(self):
        flows = self.flows(["serial -> TCP", "TCP -> serial"])
        for f in flows:
            f.start()
        pid = self.img.proc.pid
        for share in (0.2, 0.35, 0.5, 0.65):
            gwtest.wait_for(lambda: min(len(f.got) for f in flows) >= share * NBYTES, timeout=60,
                            what="%d%% of the stream" % (100 * share))
            os.kill(pid, signal.SIGSTOP)
            time.sleep(0.05)
            os.kill(pid, signal.SIGCONT)
        for f in flows:
            f.join()
        self.check(flows)
