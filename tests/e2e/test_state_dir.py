"""The state directory is one module: what a reply confirmed survives a
kill -9 of the runner at once after it, a second runner on the directory is
refused and changes nothing (also after the first one reset and re-executed
itself), a chip image of the wrong size is refused and left as it is, and a
port offset that pushes a listener past 65535 is refused at start."""
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import unittest

import gwtest
from filexfer import FileClient

MODBUS_SUMMARY = "<BBBIBBBbH"  # 0x6B sub-function 3/4 body: port, baud, bits, parity, stop, mode, time-out


def modbus_raw(img, pdu):
    frame = struct.pack(">HHHB", 7, 0, len(pdu) + 1, 1) + pdu
    with socket.create_connection(("127.0.0.1", img.port(502)), timeout=5) as s:
        s.sendall(frame)
        data = b""
        while len(data) < 6 or len(data) < 6 + struct.unpack_from(">H", data, 4)[0]:
            chunk = s.recv(512)
            if not chunk:
                break
            data += chunk
    return data[7:]


def port_summary(img, port):
    """Baud rate and mode of a serial port from Modbus 0x6B sub-function 3."""
    r = modbus_raw(img, bytes([0x6B, 3, port]))
    _, _, _, baud, _, _, _, mode, _ = struct.unpack_from(MODBUS_SUMMARY, r, 0)
    return baud, mode


def telnet_line(img, line, want):
    """One console line on port 23; the text up to `want`."""
    with socket.create_connection(("127.0.0.1", img.port(23)), timeout=5) as s:
        s.sendall(line.encode() + b"\r\n")
        data = b""
        while want.encode() not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return data.decode("latin-1")


def file_listing(img):
    with FileClient("127.0.0.1", img.port(10000)) as c:
        return c.ask("dir", 2)


def store_file(img):
    with FileClient("127.0.0.1", img.port(10000)) as c:
        return c.download("kept.bin", os.urandom(20 * 1456 + 7))[-1]


# Each kind of store: what it sends (returns the reply, which must confirm
# it) and how the restarted module shows it.
STORES = [
    ("file download (command 33)", store_file, lambda r: r.endswith("File download OK.\n"),
     lambda img: "kept.bin" in file_listing(img)),
    ("gateway (command 12)", lambda img: gwtest.command(img, "12192168000254"), lambda r: r == "OK..Reconnect",
     lambda img: "GATEWAY=192.168.0.254" in gwtest.command(img, "25I")),
    ("keyword with SAVE=1 (command 26)", lambda img: gwtest.command(img, "26SAVE=1,L=0"),
     lambda r: r == "SAVE=1,L=0", lambda img: gwtest.command(img, "25L") == "L=0"),
    ("serial port (Modbus 0x6B)", lambda img: gwtest.set_port_mode(img, 3, baud=19200, mode=0),
     lambda r: r is not None and r[:2] == bytes([0x6B, 4]), lambda img: port_summary(img, 3) == (19200, 0)),
    ("serial port (Telnet /com)", lambda img: telnet_line(img, "/com4=38400,o,7,2", "COM4=38400"),
     lambda r: "COM4=38400,7,O,2" in r, lambda img: port_summary(img, 4)[0] == 38400),
]


class OneImage(unittest.TestCase):
    """A test with one image on a state directory of its own."""

    def setUp(self):
        self.image = gwtest.Image()

    def tearDown(self):
        self.image.stop()
        shutil.rmtree(self.image.state_dir, ignore_errors=True)


class ConfirmedStores(OneImage):
    def start(self):
        self.image.start()
        self.image.wait_port(10000)
        self.image.wait_port(502)

    def test_each_confirmed_store_survives_a_kill_right_after_its_reply(self):
        self.start()
        for name, store, confirmed, kept in STORES:
            with self.subTest(name):
                reply = store(self.image)
                self.image.proc.send_signal(signal.SIGKILL)
                self.image.proc.wait()
                self.assertTrue(confirmed(reply), reply)
                sizes = {f: os.path.getsize(os.path.join(self.image.state_dir, f)) for f in ("eeprom.bin", "flash.bin")}
                self.assertEqual(sizes, {"eeprom.bin": 16384, "flash.bin": 512 * 1024})
                self.start()
                self.assertTrue(kept(self.image), "lost after the kill")


class OneRunnerPerStateDirectory(unittest.TestCase):
    def setUp(self):
        self.first = gwtest.Image(console="stdio")
        self.first.start()
        self.first.wait_port(10000)

    def tearDown(self):
        self.first.stop()
        shutil.rmtree(self.first.state_dir, ignore_errors=True)

    def snapshot(self):
        """What a second runner would replace: the serial links, the
        terminals' socket and the chip images (written by renames)."""
        d = self.first.state_dir
        kept = [f for f in sorted(os.listdir(d)) if f.startswith("com") or f in ("ioboard", "eeprom.bin", "flash.bin")]
        return {f: (os.lstat(os.path.join(d, f)).st_ino, os.readlink(os.path.join(d, f))
                    if os.path.islink(os.path.join(d, f)) else None) for f in kept}

    def second_runner_is_refused(self):
        before = self.snapshot()
        second = gwtest.Image(state_dir=self.first.state_dir)
        second.start()
        out, err = second.proc.communicate(timeout=20)
        self.assertEqual(second.proc.returncode, 1, err)
        self.assertIn(("state directory %s is in use by process %d" % (self.first.state_dir,
                                                                        self.first.proc.pid)).encode(), err)
        self.assertNotIn(b"COM1 on", err, "the second runner opened its serial wires")
        self.assertEqual(self.snapshot(), before)
        self.assertIn("ioboard", before)

    def test_second_runner_stops_at_once_and_changes_nothing(self):
        self.second_runner_is_refused()
        self.assertTrue(gwtest.can_connect(self.first.port(10000)), "the first runner goes on")

    def test_the_lock_is_kept_across_a_reset(self):
        with FileClient("127.0.0.1", self.first.port(10000)) as c:
            c.send(b"33reset\r")
        err = self.first.wait_stderr(b"reset (processor watchdog)")
        if b"command port (10000) on" not in err.split(b"reset (processor watchdog)", 1)[1]:
            self.first.wait_stderr(b"command port (10000) on")  # the re-executed image is up
        self.second_runner_is_refused()


class DamagedStateFiles(OneImage):
    def test_an_image_of_the_wrong_size_is_refused_and_left_as_it_is(self):
        d = self.image.state_dir
        for name, size, damaged in [("eeprom.bin", 16384, 100), ("flash.bin", 512 * 1024, 4096),
                                    ("pab4-eeprom.bin", 2048, 2049)]:
            with self.subTest(name):
                for f in os.listdir(d):
                    os.unlink(os.path.join(d, f))
                content = os.urandom(damaged)
                with open(os.path.join(d, name), "wb") as f:
                    f.write(content)
                self.image.start()
                _, err = self.image.proc.communicate(timeout=20)
                self.assertEqual(self.image.proc.returncode, 1, err)
                self.assertIn(("%s has %d bytes, a state image of %d bytes is expected" %
                               (os.path.join(d, name), damaged, size)).encode(), err)
                with open(os.path.join(d, name), "rb") as f:
                    self.assertEqual(f.read(), content)
                self.assertEqual(sorted(os.listdir(d)), sorted([name, "runner.lock"]), "nothing else written")
                # Without the file the module starts factory-fresh.
                os.unlink(os.path.join(d, name))
                self.image.start()
                self.image.wait_port(10000)
                self.assertEqual(os.path.getsize(os.path.join(d, name)), size)
                self.image.stop()


def lease_between(lo, hi, ports):
    """A leased offset from lo to hi for `ports` (see gwtest.lease)."""
    return gwtest.lease(ports, offsets=range(lo, hi + 1))


class PortOffsetLimit(unittest.TestCase):
    def refused(self, offset, text):
        img = gwtest.Image(offset=offset)
        try:
            img.start()
            _, err = img.proc.communicate(timeout=20)
        finally:
            shutil.rmtree(img.state_dir, ignore_errors=True)
        self.assertEqual(img.proc.returncode, 2, err)
        self.assertIn(text.encode(), err)
        return err

    def test_an_offset_that_pushes_a_listener_past_65535_is_refused_at_start(self):
        err = self.refused(60000, "the command port (10000) + port offset 60000 = 70000 is past 65535")
        self.assertNotIn(b"on 127.0.0.1:4464", err)
        # The TCP listeners fit below the kernel's ephemeral range; the UDP
        # service does not fit at all.
        tcp = (23, 80, 502, 9999) + tuple(10000 + k for k in range(9))
        offset = lease_between(65536 - 52520, 32767 - 10008, tcp)
        err = self.refused(offset, "the UDP search and configuration (52520) + port offset %d = %d is past 65535"
                           % (offset, 52520 + offset))
        self.assertIn(b"command port (10000) on 127.0.0.1:%d" % (10000 + offset), err)


if __name__ == "__main__":
    unittest.main()
