"""The five-digit display as the runner keeps it in STATE/display.txt: a
fresh five-port module shows its whole page cycle (network identity, baud
rates, data formats, counters), one page a second, each page whole."""
import os
import re
import shutil
import time
import unittest

import gwtest

CYCLE = (["11111.", "1. 192", "2. 168", "3. 255", "4.   1", "1.0.0.0.0.", "dHCP.0", "22222."]
         + ["%d.  96" % p for p in range(1, 6)] + ["33333."] + ["%d. 801" % p for p in range(1, 6)]
         + ["44444.", re.compile(r"1\.\d\d\.00$"), "2.0001", "3.0000", "4.0001", "5.0001", "11111."])


class Display(unittest.TestCase):
    def test_page_cycle(self):
        image = gwtest.Image()
        path = os.path.join(image.state_dir, "display.txt")
        seen = []

        def read():
            try:
                with open(path) as f:
                    text = f.read().rstrip("\n")
            except FileNotFoundError:
                return
            if not seen or seen[-1] != text:
                seen.append(text)

        with image:
            image.wait_port(10000)
            # From the first page of the cycle to the first page of the next.
            gwtest.wait_for(lambda: read() or "11111." in seen, timeout=60, step=0.02, what="the first page")
            start = len(seen) - 1
            gwtest.wait_for(lambda: read() or seen.count("11111.") >= 2, timeout=60, step=0.02,
                            what="a whole cycle")
        shutil.rmtree(image.state_dir, ignore_errors=True)
        pages = seen[start:]
        self.assertEqual(len(pages), len(CYCLE), pages)
        for want, got in zip(CYCLE, pages):
            if isinstance(want, str):
                self.assertEqual(got, want, pages)
            else:
                self.assertRegex(got, want, pages)


if __name__ == "__main__":
    unittest.main()
