"""The on-board EEPROM's image in the state directory: written at start with the
start counter and the default network identity, complete after a kill -9, and
read back by the next run on the same state directory."""
import os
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
        self.assertFalse(os.path.exists(self.path + ".tmp"))

        for expected in (2, 3):
            self.image.start()
            self.wait_image(lambda i: counter(i) == expected, "start %d counted" % expected)
            self.assertEqual(self.image.stop(), 0)
            img = self.read()
            self.assertEqual(len(img), SIZE)
            self.assertEqual(counter(img), expected)
            self.assertTrue(identity_written(img))


if __name__ == "__main__":
    unittest.main()
