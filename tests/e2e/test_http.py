"""The HTTP setup page against real clients: headless Chromium (through
chromedriver) opens the page, fills in the form and submits it; curl checks
the exact header, HEAD and a posted value outside the form's lists; raw
sockets send a request split over segments and two interleaved requests;
reset=1 restarts the module with the stored address in use."""
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import gwtest

HEADER = b"HTTP/1.0 200 OK\r\nServer: KR52T\r\nContent-type: text/html\r\n\r\n"
BLOCK7_IP = 7 * 256 + 208


def read_all(sock, timeout=10):
    sock.settimeout(timeout)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def chromium_driver(profile_dir):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile_dir):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=opts)


class Http(unittest.TestCase):
    def setUp(self):
        self.image = gwtest.Image()
        self.image.start()
        self.image.wait_port(80)
        self.url = "http://127.0.0.1:%d/" % self.image.port(80)

    def tearDown(self):
        self.image.stop()
        shutil.rmtree(self.image.state_dir, ignore_errors=True)

    def eeprom(self):
        with open(os.path.join(self.image.state_dir, "eeprom.bin"), "rb") as f:
            return f.read()

    def com_record(self, port):
        rec = self.eeprom()[16 * (port - 1):16 * (port - 1) + 8]
        self.assertEqual(rec[7], sum(rec[:7]) & 0xFF)
        return struct.unpack("<IBBB", rec[:7])

    def curl(self, *args):
        return subprocess.run(["curl", "-s", "--max-time", "20"] + list(args) + [self.url], capture_output=True)

    def raw(self, *segments):
        with socket.create_connection(("127.0.0.1", self.image.port(80)), timeout=10) as s:
            for i, seg in enumerate(segments):
                if i:
                    time.sleep(0.2)  # lets the module read the earlier part on its own
                s.sendall(seg)
            return read_all(s)

    def test_browser_sets_network_and_serial_settings(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select
        profile = tempfile.mkdtemp(prefix="gw-chromium-")
        driver = chromium_driver(profile)
        try:
            driver.get(self.url)
            self.assertTrue(driver.title.endswith(" Setup Page"), driver.title)
            self.assertTrue(driver.get_screenshot_as_png().startswith(b"\x89PNG"))
            ip = driver.find_element(By.NAME, "IP")
            self.assertEqual(ip.get_attribute("value"), "192.168.255.1")
            self.assertEqual(driver.find_element(By.NAME, "MASK").get_attribute("value"), "255.255.0.0")
            self.assertEqual(len(Select(driver.find_element(By.NAME, "COM")).options), 5)
            self.assertEqual(Select(driver.find_element(By.NAME, "baud")).first_selected_option.text, "9600")
            ip.clear()
            ip.send_keys("192.168.0.5")
            Select(driver.find_element(By.NAME, "COM")).select_by_value("2")
            Select(driver.find_element(By.NAME, "baud")).select_by_value("19200")
            Select(driver.find_element(By.NAME, "parity")).select_by_visible_text("Even")
            Select(driver.find_element(By.NAME, "stop")).select_by_value("2")
            driver.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
            gwtest.wait_for(lambda: "COM2:19200,8,E,2" in driver.page_source, what="page after the form")
            self.assertEqual(self.com_record(2), (19200, 8, 1, 2))
            self.assertEqual(self.eeprom()[BLOCK7_IP:BLOCK7_IP + 4], bytes([192, 168, 0, 5]))
            # The next page shows the stored address as new and the running one as current.
            driver.get(self.url)
            self.assertEqual(driver.find_element(By.NAME, "IP").get_attribute("value"), "192.168.0.5")
            self.assertIn("<b>192.168.255.1</b>", driver.page_source)
            self.assertEqual(Select(driver.find_element(By.NAME, "COM")).first_selected_option.text, "COM1")
        finally:
            driver.quit()
            shutil.rmtree(profile, ignore_errors=True)

    def test_browser_keeps_a_baud_rate_outside_the_list(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select
        self.assertIn("OK", gwtest.command(self.image, "061300"))
        self.assertEqual(self.com_record(1), (300, 8, 0, 1))
        profile = tempfile.mkdtemp(prefix="gw-chromium-")
        driver = chromium_driver(profile)
        try:
            driver.get(self.url)
            self.assertEqual(Select(driver.find_element(By.NAME, "baud")).first_selected_option.text, "300")
            ip = driver.find_element(By.NAME, "IP")
            ip.clear()
            ip.send_keys("192.168.0.6")
            driver.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
            gwtest.wait_for(lambda: "192.168.0.6" in driver.page_source and "setup.cgi" in driver.current_url,
                            what="page after the form")
            self.assertEqual(self.eeprom()[BLOCK7_IP:BLOCK7_IP + 4], bytes([192, 168, 0, 6]))
            self.assertEqual(self.com_record(1), (300, 8, 0, 1))
            self.assertIn("COM1:300,8,N,1<br>", driver.page_source)
            self.assertNotIn("Not changed", driver.page_source)
        finally:
            driver.quit()
            shutil.rmtree(profile, ignore_errors=True)

    def test_curl_header_head_and_refused_values(self):
        r = self.curl("-i", "--http1.0")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(HEADER), r.stdout[:120])
        self.assertIn(b"COM5:9600,8,N,1<br>", r.stdout)
        r = self.curl("-I")
        self.assertEqual(r.returncode, 52)  # closed without a reply
        self.assertEqual(r.stdout, b"")
        before = self.eeprom()
        r = self.curl("--data", "COM=3&baud=12345&data=9&parity=7&stop=1&IP=300.1.1.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Not changed (not a value of the form): baud=12345 data=9 parity=7 IP=300.1.1.1", r.stdout)
        self.assertEqual(self.eeprom()[BLOCK7_IP:BLOCK7_IP + 4], before[BLOCK7_IP:BLOCK7_IP + 4])
        self.assertIn(b"COM3:9600,8,N,1<br>", r.stdout)

    def test_split_and_interleaved_requests(self):
        body = b"COM=4&baud=4800&data=7&parity=2&stop=1"
        head = b"POST /setup.cgi HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
        head %= len(body)
        page = self.raw(head[:10], head[10:], body[:9], body[9:])
        self.assertTrue(page.startswith(HEADER))
        self.assertIn(b"COM4:4800,7,O,1<br>", page)
        self.assertEqual(self.com_record(4), (4800, 7, 2, 1))
        # A GET whose query stands at the end of its headers is answered at once.
        page = self.raw(b"GET /setup.cgi?COM=3 HTTP/1.0\r\nHost: x\r\n", b"\r\n")
        self.assertIn(b'<option selected value="3">COM3</option>', page)
        # Two connections whose requests interleave each get their own page.
        a = socket.create_connection(("127.0.0.1", self.image.port(80)), timeout=10)
        b = socket.create_connection(("127.0.0.1", self.image.port(80)), timeout=10)
        try:
            a.sendall(b"GET /setup.cgi?COM=2 HTT")
            b.sendall(b"GET /x?COM=5 HTTP/1.0\r\n")
            time.sleep(0.2)
            a.sendall(b"P/1.0\r\n\r\n")
            b.sendall(b"\r\n")
            pa, pb = read_all(a), read_all(b)
        finally:
            a.close()
            b.close()
        self.assertIn(b'<option selected value="2">COM2</option>', pa)
        self.assertIn(b'<option selected value="5">COM5</option>', pb)

    def test_reset_restarts_with_the_stored_address(self):
        r = self.curl("--data", "IP=10.9.8.7&reset=0")
        self.assertIn(b"<b>192.168.255.1</b>", r.stdout)
        r = self.curl("-i", "--data", "reset=1")
        self.assertTrue(r.stdout.startswith(HEADER))

        def restarted():
            got = self.curl()
            return got.returncode == 0 and b"<b>10.9.8.7</b>" in got.stdout
        gwtest.wait_for(restarted, what="the module back with the new address")


if __name__ == "__main__":
    unittest.main()
