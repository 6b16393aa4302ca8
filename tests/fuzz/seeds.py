#!/usr/bin/env python3
"""Writes the seed corpus of every harness (valid inputs of each parser) into
DIR/<harness>/; the input format is the harnesses' records: a length byte,
then that many bytes (tests/fuzz/support.h). The Modbus frames are the
end-to-end helpers' (tests/e2e/gwtest.py)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from gwtest import ascii_frame, mbap, rtu_frame  # noqa: E402


def rec(*parts):
    out = b""
    for p in parts:
        p = p.encode() if isinstance(p, str) else bytes(p)
        while len(p) > 255:
            out += bytes([255]) + p[:255]
            p = p[255:]
        out += bytes([len(p)]) + p
    return out


MODBUS_PDUS = [
    [1, 1, 0, 0, 0, 10], [1, 2, 0, 0, 0, 8], [1, 3, 0, 0, 0, 2], [1, 4, 0, 0, 0, 2],
    [1, 5, 0, 9, 0xFF, 0], [1, 6, 0, 1, 0x12, 0x34], [1, 15, 0, 3, 0, 10, 2, 0xCD, 1],
    [1, 16, 0, 0, 0, 2, 4, 0, 1, 0, 2], [1, 0x13, 0x12, 0x34],
    [1, 0x6B, 0], [1, 0x6B, 1], [1, 0x6B, 2, 0, 1, 4], [1, 0x6B, 3, 3],
    [1, 0x6B, 4, 3, 0x80, 0x25, 0, 0, 8, 0, 1, 3, 0xE8, 3],
    [2, 3, 0, 0, 0, 1], [5, 4, 0, 0, 0, 1], [1, 7], [1, 5, 0xFF, 0xFF, 0xFF, 0],
]


def modbus_tcp():
    seeds = [bytes([s]) + rec(mbap(1, p)) for s in (0, 3) for p in MODBUS_PDUS]
    many = b"".join(mbap(i, p) for i, p in enumerate(MODBUS_PDUS[:6]))
    seeds.append(bytes([1]) + rec(many[:17], many[17:40], many[40:]))
    seeds.append(bytes([0]) + rec(mbap(7, [2, 3, 0, 0, 0, 1]), b"", mbap(8, [3, 3, 0, 0, 0, 1])))
    seeds.append(bytes([2]) + rec(b"\xfe\x00" + bytes([1, 3, 0, 0, 0, 1]), b"\xfe\x09" + bytes([1, 6, 0, 1, 0, 5])))
    seeds.append(bytes([0]) + rec(mbap(1, [1, 5, 0xFF, 0xFF, 0xFF, 0xFF])))
    return seeds


def modbus_serial():
    out = []
    for p in ([3, 3, 0, 0, 0, 2], [4, 6, 0, 1, 0x12, 0x34], [5, 0x11]):
        answer = [p[0], p[1], 4, 0, 10, 0, 11] if p[1] == 3 else p[:6] if p[1] == 6 else [p[0], 0x11, 2, 0xAA, 0xBB]
        out.append(rec(bytes([0]) + bytes(p[1:]) if False else bytes([0]) + bytes(p), bytes([2]) + bytes(answer)))
        out.append(rec(bytes([0]) + bytes(p), bytes([1]) + rtu_frame(answer)[:3], bytes([1]) + rtu_frame(answer)[3:]))
    out.append(rec(bytes([3]) + rtu_frame([1, 3, 0, 0, 0, 2])))
    out.append(rec(bytes([11]) + bytes([1, 0x6B, 1])))
    out.append(rec(bytes([4]) + ascii_frame([1, 3, 0, 0, 0, 2])))
    out.append(rec(bytes([4]) + ascii_frame([1, 16, 0, 0, 0, 1, 2, 0, 7])))
    return out


def modbus_master():
    out = []
    for mode in (2, 3, 6, 7):
        out.append(rec(bytes([mode, 3, 1, 0]) + bytes([1, 4, 4, 0x12, 0x34, 0x80, 0])))
        out.append(rec(bytes([mode, 1, 9, 0]) + bytes([1, 2, 2, 0x15, 0x01])))
        out.append(rec(bytes([mode, 5, 0, 7]) + bytes([1, 6, 0, 0, 0x12, 0x34])))
        out.append(rec(bytes([mode, 3, 1, 0]) + bytes([1, 0x84, 2])))
    return out


def modbus_tcpmaster():
    return [rec(bytes([1, 1, 4, 0]) + bytes([0, 0, 0, 0, 0, 4, 1, 2, 1, 0x15])),
            rec(bytes([9, 3, 1, 0]) + bytes([0, 0, 0, 0, 0, 7, 1, 4, 4, 0, 1, 0, 2])),
            rec(bytes([1, 5, 0, 3]) + bytes([0, 0, 0, 0, 0, 6, 1, 6, 0, 0, 0, 0])),
            rec(bytes([1, 3, 1, 0]) + bytes([0, 0, 0, 0, 0, 3, 1, 0x84, 2]))]


def rmio():
    return [rec(bytes([16, 0]) + b">0102\r"), rec(bytes([16, 1]) + b">0102C8\r"),
            rec(bytes([40, 0]) + b">" + b"0123" * 8 + b"\r"), rec(bytes([3, 0]) + b"!01\x00xyz\r"),
            rec(bytes([16, 2]) + b"#01", bytes([16, 3]) + b"#020+5.000")]


COMMANDS = ["00QUIT", "01", "0210", "04 1", "08192168001005", "10", "11hello", "12255255255000",
            "13", "14192168000001", "15", "17FF5A", "18FF5A37", "19", "201", "21", "22", "24",
            "25", "25NAME", "26NAME=ab", "26TIMEOUT=30", "30", "31", "33fileno", "33dir", "33fileno b",
            "33del a x", "34", "35", "36", "37", "03115200", "05", "06", "07", "09", "16", "23",
            "27", "28", "29", "321", "3118", "12L1", "0L1"]


def block0(name, size, crc):
    import struct
    h = name.encode().ljust(12, b"\0")[:12] + bytes([46, 12, 26, 10, 0, 0]) + struct.pack("<I", size)
    h = h.ljust(28, b"\0") + struct.pack("<H", crc) + b"\0\0"
    return b"33" + struct.pack("<H", 0) + h


def cmdport():
    import struct
    out = [rec(c + "\r") for c in COMMANDS]
    out.append(rec("\r".join(COMMANDS[:8]) + "\r"))
    data = b"hello world"
    out.append(rec("33load a 11\r", block0("prog.exe", 11, 0), b"33" + struct.pack("<HH", 1, 11) + data))
    out.append(rec("33run prog.exe\r", "33reset\r"))
    return out


def http():
    out = [rec(b"\x00GET / HTTP/1.0\r\n\r\n"),
           rec(b"\x00GET /?COM=2&baud=9600&data=7&parity=1&stop=2 HTTP/1.0\r\nHost: x\r\n\r\n"),
           rec(b"\x00GET /?IP=10.0.0.5&MASK=255.0.0.0&GATEWAY=10.0.0.1 HTTP/1.0\r\n\r\n"),
           rec(b"\x00POST / HTTP/1.0\r\nContent-Length: 28\r\n\r\n", b"\x00COM=1&baud=115200&reset=on"),
           rec(b"\x00GET / HT", b"\x01GET / HTTP/1.0\r\n\r\n", b"\x00TP/1.0\r\n\r\n"),
           rec(b"\x00HEAD / HTTP/1.0\r\n\r\n")]
    return out


def telnet():
    return [rec(b"\xff\xfd\x01\xff\xfd\x03", b"/ver\r\n"),
            rec(b"/ip 192.168.1.9\r", b"/mask 255.255.255.0\r", b"/gateway 192.168.1.1\r"),
            rec(b"/com 1 9600 8 n 1\r", b"/com 3 921600 5 m 2\r", b"/setmode 1 2\r"),
            rec(b"/echo off\r", b"/echo on\r", b"ab\x08\x08cd\x7f\r", b"22\r"),
            rec(b"\xff\xfa\x18\x01\xff\xf0/restart\r\n", b"/disconnect\r"),
            rec(b"/help\r", b"/?\r", b"01\r", b"\r\n", b"/ver\r\x00")]


MAC = "00:0a:bc:de:01:f2"


def udp():
    return [rec("MOLVENKR52T,00,\r\n"),
            rec("MOLVENKR52T,01,TO=%s,IP=10.0.0.5,MASK=255.0.0.0,GATEWAY=10.0.0.1,ALIAS=x,DHCP=0\r\n" % MAC),
            rec("MOLVENKR52T,01,TO=%s,MAC=00:0a:bc:de:01:f3,DHCP=1\r\n" % MAC),
            rec("MOLVENKR52T,01,TO=00:0a:bc:de:01:f9,IP=1.2.3.4\r\n"),
            rec(b"\x01IP=10.0.0.5 MASK=255.0.0.0 GATEWAY=10.0.0.1 MAC=00:0a:bc:de:01:f3", b"\x01ip=1.2.3")]


def dhcp_msg(kind, opts):
    m = bytearray(236)
    m[0] = 2
    m[1] = 1
    m[2] = 6
    m[16:20] = bytes([10, 9, 0, 20])
    m += bytes([99, 130, 83, 99]) + bytes([53, 1, kind, 54, 4, 10, 9, 0, 1]) + bytes(opts) + bytes([255])
    return bytes(m)


def dhcp():
    ack_opts = [1, 4, 255, 255, 255, 0, 3, 4, 10, 9, 0, 254, 6, 8, 8, 8, 8, 8, 9, 9, 9, 9, 51, 4, 0, 0, 14, 16]
    return [bytes([0]) + rec(dhcp_msg(2, []), dhcp_msg(5, ack_opts)),
            bytes([1]) + rec(dhcp_msg(2, [58, 4, 0, 0, 0, 100]), dhcp_msg(6, [])),
            bytes([2]) + rec(dhcp_msg(2, [0, 0, 0]), dhcp_msg(5, [51, 4, 0, 0, 0, 30, 58, 200]))]


def eth(dst, src, etype, payload):
    return bytes(dst) + bytes(src) + bytes([etype >> 8, etype & 255]) + bytes(payload)


def ip4(proto, src, dst, l4):
    total = 20 + len(l4)
    h = bytearray([0x45, 0, total >> 8, total & 255, 0, 1, 0, 0, 64, proto, 0, 0]) + bytes(src) + bytes(dst)
    s = sum((h[i] << 8) | h[i + 1] for i in range(0, 20, 2))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    s = ~s & 0xFFFF
    h[10], h[11] = s >> 8, s & 255
    return bytes(h) + bytes(l4)


def ethernet():
    me = [0x12, 0x34, 0x56, 0x0A, 0x1B, 0x2C]
    peer = [0, 0x11, 0x22, 0x33, 0x44, 0x55]
    bc = [255] * 6
    local, other = [192, 168, 1, 5], [192, 168, 1, 9]
    udp = bytes([4, 210, 0xCD, 0x28, 0, 26, 0, 0]) + b"MOLVENKR52T,00,\r\n\0"
    arp = bytes([0, 1, 8, 0, 6, 4, 0, 1]) + bytes(peer) + bytes(other) + bytes(6) + bytes(local)
    tcp_syn = bytes([0x30, 0x39, 1, 0xF6, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 2, 0x20, 0, 0, 0, 0, 0])
    icmp = bytes([8, 0, 0xF7, 0xFF, 0, 0, 0, 0])
    frames = [eth(me, peer, 0x0800, ip4(17, other, local, udp)), eth(bc, peer, 0x0806, arp),
              eth(me, peer, 0x0800, ip4(6, other, local, tcp_syn)), eth(me, peer, 0x0800, ip4(1, other, local, icmp)),
              eth(bc, peer, 0x0800, ip4(17, other, [192, 168, 1, 255], udp))]
    return [bytes([c]) + rec(*[bytes([0]) + f for f in frames]) for c in (0, 0x0F, 0xF0)]


def eeprom():
    import random
    r = random.Random(1)
    erased = bytes([0xFF]) * 64
    return [rec(erased), rec(bytes(64)), rec(bytes(r.randrange(256) for _ in range(200))),
            bytes([1]) + rec(bytes([0x80, 0x25, 0, 0, 8, 0, 1, 0xAD]) * 4)]


def fx_header(name, size, seg, off=0):
    import struct
    return (struct.pack("<H", 0x52A5) + name.encode().ljust(12, b"\0")[:12] + bytes([46, 12, 26, 10, 0, 0]) +
            struct.pack("<IHHHH", size, off, seg, 0, 0xFFFF))


def stored():
    ini = b"/baud1=9600\r\n/hostname=gw1\r\n; comment\r\n/ip=10.0.0.2\r\n"
    first = fx_header("talm.ini", len(ini), 0x8002)
    chain = first + ini
    seg = (0x80000 + len(chain) + 32) >> 4
    off = (0x80000 + len(chain) + 32) & 15
    chain2 = chain + fx_header("prog.exe", 8, seg, off) + b"x" * 8
    switches = ["/baud1=9600", "/com3=19200,8,n,1", "/hostname=abc", "/q", "/ip=10.0.0.5", "/mask=255.0.0.0",
                "/gateway=10.0.0.1", "/dhcp=1", "/modbus=1", "/ring=4096", "/telnet", "/http=80"]
    return [bytes([0]) + rec(chain), bytes([0]) + rec(chain2), bytes([2, 0x1C, 0x0E]) + rec(chain),
            bytes([6, 0x1C, 0x0E]) + rec(chain2), bytes([1]) + rec(*switches), bytes([3]) + rec(*switches)]


HARNESSES = {
    "fuzz_modbus_tcp": modbus_tcp, "fuzz_modbus_serial": modbus_serial, "fuzz_modbus_master": modbus_master,
    "fuzz_modbus_tcpmaster": modbus_tcpmaster, "fuzz_rmio": rmio, "fuzz_cmdport": cmdport, "fuzz_http": http,
    "fuzz_telnet": telnet, "fuzz_udp": udp, "fuzz_dhcp": dhcp, "fuzz_ethernet": ethernet, "fuzz_eeprom": eeprom,
    "fuzz_stored": stored,
}


def main():
    root = sys.argv[1]
    for name, make in HARNESSES.items():
        d = os.path.join(root, name)
        os.makedirs(d, exist_ok=True)
        for i, s in enumerate(make()):
            with open(os.path.join(d, "seed-%02d" % i), "wb") as f:
                f.write(s)


if __name__ == "__main__":
    main()
