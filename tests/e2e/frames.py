"""Reading Ethernet frames from a pcap file (the runner's --pcap, tcpdump -w)
and picking out the fields the network tests look at."""
import struct


def read_pcap(path):
    """Every frame of the capture, as bytes (an unfinished last record is left out)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    if len(data) < 24:
        return []
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    frames, at = [], 24
    while at + 16 <= len(data):
        _, _, incl, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        if at + 16 + incl > len(data):
            break
        frames.append(data[at + 16:at + 16 + incl])
        at += 16 + incl
    return frames


def ip4(b):
    return ".".join(str(x) for x in b)


def ipv4(frame):
    """(header, payload) of an IPv4 frame, else None."""
    if len(frame) < 34 or frame[12:14] != b"\x08\x00":
        return None
    ihl = (frame[14] & 15) * 4
    total = struct.unpack(">H", frame[16:18])[0]
    return frame[14:14 + ihl], frame[14 + ihl:14 + total]


def icmp_echoes(frames, type_):
    """(source, destination, identifier, sequence, data) of the ICMP echo messages of a type (8 or 0)."""
    out = []
    for f in frames:
        p = ipv4(f)
        if not p or p[0][9] != 1 or len(p[1]) < 8 or p[1][0] != type_:
            continue
        ident, seq = struct.unpack(">HH", p[1][4:8])
        out.append((ip4(p[0][12:16]), ip4(p[0][16:20]), ident, seq, p[1][8:]))
    return out


def checksum_ok(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s == 0xFFFF


def dhcp_messages(frames):
    """Every BOOTP message on UDP 67/68: dicts with op, xid, flags, ciaddr, yiaddr, chaddr, options {code: bytes}."""
    out = []
    for f in frames:
        p = ipv4(f)
        if not p or p[0][9] != 17 or len(p[1]) < 8:
            continue
        sport, dport = struct.unpack(">HH", p[1][:4])
        if {sport, dport} != {67, 68}:
            continue
        m = p[1][8:]
        if len(m) < 240 or m[236:240] != b"\x63\x82\x53\x63":
            continue
        opts, i = {}, 240
        while i < len(m) and m[i] != 255:
            if m[i] == 0:
                i += 1
                continue
            code, n = m[i], m[i + 1]
            opts[code] = m[i + 2:i + 2 + n]
            i += 2 + n
        out.append({"op": m[0], "xid": m[4:8], "flags": struct.unpack(">H", m[10:12])[0], "ciaddr": ip4(m[12:16]),
                    "yiaddr": ip4(m[16:20]), "chaddr": m[28:34], "options": opts, "src": ip4(p[0][12:16]),
                    "dst": ip4(p[0][16:20]), "eth_src": f[6:12]})
    return out


def dhcp_type(msg):
    t = msg["options"].get(53)
    return t[0] if t else None


def arp_frames(frames):
    """(op, frame) of every ARP frame."""
    return [(struct.unpack(">H", f[20:22])[0], f) for f in frames if len(f) >= 42 and f[12:14] == b"\x08\x06"]
