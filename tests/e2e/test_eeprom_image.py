"""The on-board EEPROM's image in the state directory: a new one holds the
maker's Ethernet address, it is written at start with the start counter and
the default network identity, complete after a kill -9, and read back by the
next run on the same state directory."""
import os
import re
import shutil
import signal
import unittest

import gwtest

SIZE = 16 * 1024
BLOCK7 = 7 * 256


def counter(img):
    n = img[248] | img[249] << 8
    c = img[250] | img[251] << 8
    return n if n ^ c == 0xFFFF else None


def identity_written(img):
    return (img[BLOCK7 + 208:BLOCK7 + 212] == bytes([192, 168, 255, 1]) and img[BLOCK7 + 222] == 0x97
            and img[BLOCK7 + 218:BLOCK7 + 222] == bytes([255, 255, 0, 0]) and img[BLOCK7 + 223] == 0x01
            and img[BLOCK7 + 224:BLOCK7 + 228] == bytes([192, 168, 0, 1]) and img[BLOCK7 + 228] == 0x96)


class EepromImage(unittest.TestCase):
    def setUp(self):
        self.image = gwtest.Image()
        self.path = os.path.join(self.image.state_dir, "eeprom.bin")

    def tearDown(self):
        self.image.stop()
        shutil.rmtree(self.image.state_dir, ignore_errors=True)

    def read(self):
        try:
            with open(self.path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def wait_image(self, pred, what):
        return gwtest.wait_for(lambda: (lambda img: img if img and pred(img) else None)(self.read()), what=what)

    def test_counter_and_identity_survive_a_kill(self):
        self.image.start()
        img = self.wait_image(lambda i: counter(i) == 1 and identity_written(i), "first start written")
        self.assertEqual(len(img), SIZE)
        self.assertEqual(img[0:248], b"\xff" * 248)  # no settings saved yet
        self.image.proc.send_signal(signal.SIGKILL)
        self.image.proc.wait()
        img = self.read()
        self.assertEqual(len(img), SIZE)
        self.assertEqual(counter(img), 1)
        self.assertTrue(identity_written(img))

        for expected in (2, 3):
            self.image.start()
            self.wait_image(lambda i: counter(i) == expected, "start %d counted" % expected)
            self.assertEqual(self.image.stop(), 0)
            img = self.read()
            self.assertEqual(len(img), SIZE)
            self.assertEqual(counter(img), expected)
            self.assertTrue(identity_written(img))
        # A kill during a save may leave its temporary file; the next save replaces it.
        self.assertFalse(os.path.exists(self.path + ".tmp"))


class MakersIdentity(unittest.TestCase):
    """A new state directory is a module as it leaves its maker: a unique
    Ethernet address of the maker's block (the prefix the firmware sends
    from), the same on every start."""

    def mac_of(self, img):
        img.start()
        img.wait_port(10000)
        search = re.search(rb",MAC=([0-9a-f:]{17})\r\n$", gwtest.udp_search(img))
        keyword = re.search(r",MAC=([0-9a-f:]{17})", gwtest.command(img, "25I"))
        self.assertIsNotNone(search)
        self.assertIsNotNone(keyword)
        self.assertEqual(search.group(1).decode(), keyword.group(1))
        self.assertEqual(img.stop(), 0)
        return keyword.group(1)

    def test_new_state_directories_get_their_own_address(self):
        images = [gwtest.Image(), gwtest.Image()]
        try:
            first = [self.mac_of(img) for img in images]
            for mac in first:
                self.assertEqual(bytes.fromhex(mac.replace(":", ""))[:3], gwtest.MAKER_PREFIX, mac)
            self.assertNotEqual(first[0], first[1])
            self.assertEqual(self.mac_of(images[0]), first[0])  # stable for its state directory
        finally:
            for img in images:
                img.stop()
                shutil.rmtree(img.state_dir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
