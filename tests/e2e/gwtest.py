"""Helpers for end-to-end tests: start an image binary on a temporary state
directory and a port offset of its own, wait for its ports, stop it."""
import os
import random
import socket
import struct
import subprocess
import tempfile
import time

BIN_DIR = os.environ.get("GW_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build-test"))


# The module's listeners (TCP 23, 80, 502, 9999, the command port and eight
# data ports) and its UDP search and reply ports.
MODULE_PORTS = (23, 80, 502, 9999) + tuple(10000 + k for k in range(9)) + (52520, 54321)
# Ports of the tests on this machine are leased in this file: one byte per
# port, locked (POSIX record lock) by the process that holds the port. The unit
# tests take theirs the same way (tests/unit/test_ports.cpp).
LOCK_FILE = "/tmp/gw-test-ports.lock"
_lock_fd = None
_held = set()


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            lo, hi = f.read().split()
            return int(lo), int(hi)
    except (OSError, ValueError):
        return 32768, 60999


def _lock_file():
    global _lock_fd
    if _lock_fd is None:
        try:
            _lock_fd = os.open(LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o666)
            try:
                os.fchmod(_lock_fd, 0o666)  # shared by every user's tests
            except OSError:
                pass
        except OSError:  # another user's file without write access
            _lock_fd = os.open("%s.%d" % (LOCK_FILE, os.getuid()), os.O_RDWR | os.O_CREAT, 0o600)
    return _lock_fd


def _lock(port):
    import fcntl
    try:
        fcntl.lockf(_lock_file(), fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
        return True
    except OSError:
        return False


def _unlock(port):
    import fcntl
    fcntl.lockf(_lock_file(), fcntl.LOCK_UN, 1, port)


def _bindable(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


def lease(ports=MODULE_PORTS, offsets=range(0, 60001)):
    """An offset (one of `offsets`) such that every port + offset lies outside
    the kernel's ephemeral range (no client socket of a parallel test can take
    it), is locked for this process (no parallel test uses it) and is free now.
    The ports stay leased until the process ends."""
    lo, hi = _ephemeral_range()
    candidates = [off for off in offsets
                  if all(1024 <= off + p <= 65535 and not lo <= off + p <= hi for p in ports)]
    random.SystemRandom().shuffle(candidates)
    for off in candidates[:500]:
        want = [off + p for p in ports]
        if _held.intersection(want):
            continue
        taken = []
        for port in want:
            if not _lock(port):
                break
            taken.append(port)
        if len(taken) == len(want) and all(_bindable(p) for p in want):
            _held.update(want)
            return off
        for port in taken:
            _unlock(port)
    raise RuntimeError("no free port offset outside the ephemeral range %d-%d" % (lo, hi))


def free_offset():
    """A port offset for an image: all its ports leased (see lease)."""
    return lease(MODULE_PORTS)


def wait_for(pred, timeout=20.0, step=0.02, what="condition"):
    """Poll pred() until it is true; fail after timeout seconds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


def can_connect(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


class Image:
    """A running image. Use as a context manager."""

    def __init__(self, name="gw-pab4", board_args=(), fw_args=(), state_dir=None, offset=None, console="none"):
        self.name = name
        self.own_state = state_dir is None
        self.state_dir = state_dir or tempfile.mkdtemp(prefix="gw-e2e-")
        self.auto_offset = offset is None
        self.offset = free_offset() if offset is None else offset
        self.board_args = list(board_args)
        self.fw_args = list(fw_args)
        self.console = console
        self.proc = None

    def port(self, p):
        return self.offset + p

    def start(self):
        cmd = [os.path.join(BIN_DIR, self.name), "--state", self.state_dir, "--port-offset", str(self.offset),
               "--console", self.console, "--test-run"] + self.board_args
        if self.fw_args:
            cmd += ["--"] + self.fw_args
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return self

    def wait_port(self, p, timeout=20.0):
        for attempt in range(3):
            wait_for(lambda: self.proc.poll() is not None or can_connect(self.port(p)), timeout, what="port %d" % p)
            if self.proc.poll() is None:
                return
            err = self.proc.stderr.read()
            # A parallel test took one of the ports between the check and the bind.
            if self.auto_offset and b"cannot bind" in err and attempt < 2:
                self.offset = free_offset()
                self.start()
                continue
            raise AssertionError("%s ended early with %s: %s" % (self.name, self.proc.returncode, err))

    def wait_stderr(self, text, timeout=20.0):
        """Reads the image's standard error until it shows `text` (the runner
        names each listener as it opens) and returns what it read."""
        import select
        for attempt in range(3):
            err = b""
            end = time.monotonic() + timeout
            while text not in err:
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting for %r on standard error: %r" % (text, err))
                if not select.select([self.proc.stderr], [], [], left)[0]:
                    continue
                chunk = os.read(self.proc.stderr.fileno(), 4096)
                if not chunk:
                    break
                err += chunk
            else:
                return err
            self.proc.wait()
            # A parallel test took one of the ports between the check and the bind.
            if self.auto_offset and b"cannot bind" in err and attempt < 2:
                self.offset = free_offset()
                self.start()
                continue
            raise AssertionError("%s ended early with %s: %s" % (self.name, self.proc.returncode, err))

    def stop(self, timeout=10.0):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc else None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def started(image, port, timeout=20.0):
    """The image started and listening on `port`; stopped again when it does
    not come up."""
    image.start()
    try:
        image.wait_port(port, timeout=timeout)
    except AssertionError:
        image.stop()
        raise
    return image


def check_sanitizers(img):
    """Fails when the stopped image's standard error holds a sanitizer report."""
    err = img.proc.stderr.read().decode(errors="replace")
    if "AddressSanitizer" in err or "runtime error" in err:
        raise AssertionError("sanitizer report:\n" + err)


def mbap(tid, frame):
    """A Modbus/TCP request: the MBAP header (protocol 0) before the frame from the unit id."""
    return struct.pack(">HHH", tid, 0, len(frame)) + bytes(frame)


def rtu_frame(frame):
    """A Modbus RTU frame: the bytes from the unit id and their CRC, low byte first."""
    crc = 0xFFFF
    for b in frame:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes(frame) + struct.pack("<H", crc)


def ascii_frame(frame):
    """A Modbus ASCII frame: ':', the bytes from the unit id and their LRC in hex, CR LF."""
    lrc = (-sum(frame)) & 255
    return (":" + "".join("%02X" % b for b in bytes(frame) + bytes([lrc])) + "\r\n").encode()


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise AssertionError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def recv_frame(sock):
    """One Modbus/TCP reply: (transaction id, the frame from the unit id); the protocol must be 0."""
    tid, proto, length = struct.unpack(">HHH", recv_exact(sock, 6))
    if proto != 0:
        raise AssertionError("protocol %d in a reply" % proto)
    return tid, recv_exact(sock, length)


class ModbusClients:
    """Two independent Modbus/TCP clients for a test case whose `port` is the
    module's Modbus/TCP port: libmodbus (tests/e2e/clients/mb_libmodbus.cpp)
    and pymodbus 3."""

    def libmodbus(self, *args, unit=1):
        out = subprocess.run([os.path.join(BIN_DIR, "tests", "mb_libmodbus"), str(self.port), str(unit)] +
                             [str(a) for a in args], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.strip()

    def pymodbus(self):
        from pymodbus.client import ModbusTcpClient
        client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=3)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        return client


def set_port_mode(img, port, baud=115200, data_bits=8, parity=0, stop_bits=1, mode=0, timeout_ms=1000):
    """Set a serial port's line settings and operation mode (0: serial tunnel)
    with the Modbus/TCP configuration function 0x6B, sub-function 4, on port
    502. Returns the reply PDU, or None when the module has no port 502."""
    if not can_connect(img.port(502)):
        return None
    pdu = struct.pack("<BBBIBBBbH", 0x6B, 4, port, baud, data_bits, parity, stop_bits, mode, timeout_ms)
    frame = struct.pack(">HHHB", 1, 0, len(pdu) + 1, 1) + pdu
    reply = b""
    with socket.create_connection(("127.0.0.1", img.port(502)), timeout=5) as s:
        s.sendall(frame)
        try:
            while len(reply) < 7 + 13:
                chunk = s.recv(256)
                if not chunk:
                    break
                reply += chunk
        except socket.timeout:
            return None
    return reply[7:] or None


def command(img, text, timeout=5.0):
    """Send one command-port command and return the reply text."""
    with socket.create_connection(("127.0.0.1", img.port(10000)), timeout=timeout) as s:
        s.sendall(text.encode() + b"\r")
        s.settimeout(timeout)
        data = s.recv(1460)
        end = time.monotonic() + 0.2
        s.settimeout(0.05)
        while time.monotonic() < end:
            try:
                more = s.recv(1460)
            except socket.timeout:
                break
            if not more:
                break
            data += more
    return data.decode("latin-1")


EEPROM_SIZE = 64 * 256
MAKER_PREFIX = bytes([0x02, 0x4D, 0x47])  # the vendor prefix the firmware sends from
BLOCK7 = 7 * 256


def maker_identity(image):
    """What the maker programs into a new EEPROM image, as the runner does for
    a new state directory: an Ethernet address of the maker's block (its
    prefix, then random bytes) with its check byte in block 7."""
    mac = bytearray(MAKER_PREFIX + os.urandom(3))
    image[BLOCK7 + 212:BLOCK7 + 218] = mac
    image[BLOCK7 + 229] = 0xFF - sum(mac) % 256
    return bytes(mac)


def udp_search(img, to="127.255.255.255", timeout=20.0):
    """Sends a UDP search to the module until it answers (its UDP socket opens
    on its first pass); returns the reply."""
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with rx, tx:
        rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        rx.bind(("127.255.255.255", img.port(54321)))
        rx.settimeout(0.3)
        tx.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)

        def attempt():
            tx.sendto(b"MOLVENKR52T,00\r\n", (to, img.port(52520)))
            try:
                return rx.recv(2048)
            except socket.timeout:
                return None
        return wait_for(attempt, timeout, what="UDP search reply")


def write_settings(state_dir, op_mode=None, com=None, port_modes=None):
    """Prepare the EEPROM image of a state directory as a module with saved
    settings would have it: the bridge's operation mode (block 0), line
    settings {port: (baud, data bits, parity code, stop bits)} (block 0) and
    per-port operation modes {port: mode} (block 1, 0 = serial tunnel)."""
    import struct
    path = os.path.join(state_dir, "eeprom.bin")
    try:
        with open(path, "rb") as f:
            image = bytearray(f.read())
    except FileNotFoundError:
        image = bytearray(b"\xff" * EEPROM_SIZE)
        maker_identity(image)
    image += b"\xff" * (EEPROM_SIZE - len(image))
    if op_mode is not None:
        image[216:218] = struct.pack("<H", 0x7788 if op_mode else 0x5AA5)
    for port, (baud, bits, parity, stops) in (com or {}).items():
        rec = struct.pack("<IBBB", baud, bits, parity, stops)
        image[16 * (port - 1):16 * (port - 1) + 8] = rec + bytes([sum(rec) & 0xFF])
    for port, mode in (port_modes or {}).items():
        image[256 + 12 + 4 * port] = mode
    with open(path, "wb") as f:
        f.write(image)
