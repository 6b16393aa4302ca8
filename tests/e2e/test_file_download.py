"""Files on the flash disk over command 33 against gw-pab4: a download block
by block lands in STATE/flash.bin and in "33dir"; empty files, CRC mismatches,
aborted downloads; talm.ini acts at the next start, over the EEPROM's values
and under the command line's switches; "33run" starts another image on the same state directory;
"33reset" resets through the watchdog; the download tool says in one line
why a connection failed."""
import binascii
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

import gwtest
from filexfer import FileClient, header

FILEXFER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "filexfer.py")
DISK_A = 0x80000  # the 512 KiB flash starts here; flash.bin holds it from offset 0
DISK_A_SIZE = 7 * 65536  # the top 64 KiB hold the ROM
EMPTY_FREE = DISK_A_SIZE - 32


def start_count(state_dir):
    """The start counter in EEPROM block 0, None while not valid."""
    try:
        with open(os.path.join(state_dir, "eeprom.bin"), "rb") as f:
            img = f.read()
    except FileNotFoundError:
        return None
    n, c = struct.unpack_from("<HH", img, 248)
    return n if n ^ c == 0xFFFF else None


def set_saved_end_char(state_dir, value):
    """The reply terminator saved in EEPROM block 0 (a byte and its check byte)."""
    path = os.path.join(state_dir, "eeprom.bin")
    with open(path, "rb") as f:
        img = bytearray(f.read())
    img[232:234] = bytes([value, 0xFF - value])
    with open(path, "wb") as f:
        f.write(img)


def version(img):
    try:
        return gwtest.command(img, "01")
    except OSError:
        return None


def flash_image(state_dir):
    try:
        with open(os.path.join(state_dir, "flash.bin"), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def valid_files(image):
    """Names of the valid files in disk A's chain as the image holds it. The
    image is saved while the module works, so it can show a header that is
    only partly programmed: the chain ends there."""
    names, pos = [], 0
    if len(image) < DISK_A_SIZE:
        return names
    while pos + 32 <= DISK_A_SIZE:
        magic, name = struct.unpack_from("<H12s", image, pos)
        size, = struct.unpack_from("<I", image, pos + 20)
        status, = struct.unpack_from("<H", image, pos + 30)
        if magic != 0x52A5 or size > DISK_A_SIZE - pos - 32:
            break
        if status == 0xFFFF:
            names.append(name.rstrip(b"\0"))
        pos += 32 + size
    return names


class FileDownload(unittest.TestCase):
    def setUp(self):
        self.image = gwtest.Image()
        self.image.start()
        self.image.wait_port(10000)

    def tearDown(self):
        self.image.stop()
        shutil.rmtree(self.image.state_dir, ignore_errors=True)

    def client(self):
        return FileClient("127.0.0.1", self.image.port(10000))

    def test_download_list_and_the_image_file(self):
        data = os.urandom(3 * 1456 + 100)  # three full blocks and a short one
        with self.client() as c:
            self.assertEqual(c.ask("fileno"), "0 %d\n" % EMPTY_FREE)
            replies = c.download("prog.exe", data)
            self.assertEqual(replies[2:5], ["OK:block=1,1456\n", "OK:block=2,1456\n", "OK:block=3,1456\n"])
            self.assertEqual(replies[-1], "OK:block=4,100\nFile download OK.\n")
            self.assertEqual(c.download("empty", b"")[-1], "OK:block=1,0\nFile download OK.\n")
            self.assertEqual(c.download("bad.exe", b"xyz", crc=1)[-1], "OK:block=1,3\nFile download CRC error.\n")
            # An aborted download: the next one goes behind its bytes.
            self.assertEqual(c.ask("load a 3000"), "OK\n")
            self.assertEqual(c.block0("aborted", 3000, 0), "OK:block 0,File info\n")
            self.assertEqual(c.block(1, b"\0" * 1000), "OK:block=1,1000\n")
            self.assertEqual(c.block(3, b"\0" * 1000), "Error:block=2,1000\n")
            self.assertEqual(c.download("retry.txt", b"retried")[-1], "OK:block=1,7\nFile download OK.\n")
            listing = c.ask("dir", 5)
        lines = listing.splitlines()
        self.assertEqual(lines[0], "There are 3 file(s) in disk A")
        self.assertTrue(lines[1].startswith("( 0)prog.exe     "), lines[1])
        self.assertIn("%6d[%05X]8002:0000-" % (len(data), len(data)), lines[1])
        self.assertTrue(lines[2].startswith("( 1)empty        "), lines[2])
        self.assertTrue(lines[3].startswith("( 2)retry.txt    "), lines[3])
        self.assertTrue(lines[4].startswith("Free space="), lines[4])
        # The headers are programmed after the data: once the saved image holds
        # the last file of the listing, it holds everything before it.
        listed = [b"prog.exe", b"empty", b"retry.txt"]
        image = gwtest.wait_for(lambda: (lambda i: i if valid_files(i) == listed else None)(
            flash_image(self.image.state_dir)), what="the listed files in flash.bin")
        self.assertEqual(len(image), 512 * 1024)
        self.assertEqual(image[32:32 + len(data)], data)
        magic, name = struct.unpack_from("<H12s", image, 0)
        self.assertEqual((magic, name.rstrip(b"\0")), (0x52A5, b"prog.exe"))
        self.assertEqual(struct.unpack_from("<H", image, 28)[0], binascii.crc_hqx(data, 0))

    def restart(self, fw_args=()):
        self.image.stop()
        self.image.fw_args = list(fw_args)
        self.image.start()
        self.image.wait_port(10000)

    def test_talm_ini_acts_at_the_next_start_between_eeprom_and_command_line(self):
        self.image.stop()
        set_saved_end_char(self.image.state_dir, 0x0A)  # the EEPROM says LF
        self.restart()
        self.assertEqual(gwtest.command(self.image, "01"), "v3.2.25[06/18/2008]\n")
        with self.client() as c:
            self.assertEqual(c.download("talm.ini", b"// terminator CR\r\n/E0D /W600\r\n")[-1],
                             "OK:block=1,30\nFile download OK.\n")
        self.assertEqual(gwtest.command(self.image, "01"), "v3.2.25[06/18/2008]\n")  # only at the next start
        self.restart()
        self.assertEqual(gwtest.command(self.image, "01"), "v3.2.25[06/18/2008]\r")
        self.restart(["/E41"])  # the command line comes after the INI file
        self.assertEqual(gwtest.command(self.image, "01"), "v3.2.25[06/18/2008]A")

    def test_run_starts_another_image_on_the_same_state(self):
        gwtest.wait_for(lambda: start_count(self.image.state_dir) == 1, what="the first start")
        with self.client() as c:
            c.send(b"33run gw-pab5 /E0D\r")
        # The same process goes on as gw-pab5 with the queued switches.
        gwtest.wait_for(lambda: start_count(self.image.state_dir) == 2, what="the second start")
        gwtest.wait_for(lambda: version(self.image) == "v3.2.25[06/18/2008]\r", what="gw-pab5 with /E0D")
        with self.client() as c:
            c.send(b"33run /bin/sh -c true\r")
        self.assertEqual(self.image.proc.wait(20), 0)
        err = self.image.proc.stderr.read().decode()
        self.assertIn("gw-pab5: COM1 on", err)
        self.assertIn("gw-pab5: not running '/bin/sh': only this project's images can be started", err)

    def test_reset_goes_through_the_watchdog(self):
        gwtest.wait_for(lambda: start_count(self.image.state_dir) == 1, what="the first start")
        with self.client() as c:
            c.send(b"33reset\r")
        gwtest.wait_for(lambda: start_count(self.image.state_dir) == 2, what="the start after the reset")
        gwtest.wait_for(lambda: version(self.image) == "v3.2.25[06/18/2008]", what="the module back")
        self.image.stop()
        self.assertIn("gw-pab4: reset (processor watchdog)", self.image.proc.stderr.read().decode())


class FileXferTool(unittest.TestCase):
    """filexfer.py against a port where nothing listens and a peer that resets
    the connection: one line that says what happened, exit code 1."""

    def resetting_peer(self, port):
        srv = socket.create_server(("127.0.0.1", port))
        self.addCleanup(srv.close)

        def serve():
            conn, _ = srv.accept()
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.recv(64)
            conn.close()  # with linger 0: a reset
        threading.Thread(target=serve, daemon=True).start()

    def test_refused_and_reset_connections_are_told_in_one_line(self):
        tmp = self.enterContext(tempfile.TemporaryDirectory(prefix="gw-filexfer-"))
        path = os.path.join(tmp, "talm.ini")
        with open(path, "w") as f:
            f.write("/P10000\n")
        offset = gwtest.free_offset()
        refused, reset = offset + 10000, offset + 10001
        self.resetting_peer(reset)
        cases = [(refused, "127.0.0.1:%d refused the connection" % refused),
                 (reset, "127.0.0.1:%d reset the connection" % reset)]
        for port, told in cases:
            with self.subTest(told=told):
                r = subprocess.run([sys.executable, FILEXFER, "--port", str(port), path], capture_output=True,
                                   text=True, timeout=30)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("filexfer: " + told), r.stderr)


if __name__ == "__main__":
    unittest.main()
