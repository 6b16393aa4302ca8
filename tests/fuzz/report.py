#!/usr/bin/env python3
"""Summary of a scripts/fuzz run: per harness its result, the fuzzer's final
coverage and runs, and how much of the parser's own source files the corpus
reaches (functions and edges, from -print_coverage). Exits 1 when a harness
stopped on a finding."""
import os
import re
import sys

# The parser's own source files of each harness.
SOURCES = {
    "fuzz_modbus_tcp": ["modbus/request.cpp"],
    "fuzz_modbus_serial": ["modbus/forwarding.cpp", "modbus/slaves.cpp"],
    "fuzz_modbus_master": ["modbus/serialmaster.cpp", "modbus/masterframe.cpp"],
    "fuzz_modbus_tcpmaster": ["modbus/tcpmaster.cpp"],
    "fuzz_rmio": ["variants/gw-rmio/rmio.cpp"],
    "fuzz_cmdport": ["server/port10k.cpp", "server/netcmds.cpp", "server/serialcmd.cpp", "settings/keywords.cpp",
                     "manage/filecmd.cpp"],
    "fuzz_http": ["manage/http.cpp"],
    "fuzz_telnet": ["manage/telnet.cpp"],
    "fuzz_udp": ["manage/udpsearch.cpp"],
    "fuzz_dhcp": ["net/dhcp.cpp"],
    "fuzz_ethernet": ["net/dm9000.cpp", "net/filters.cpp", "net/link.cpp"],
    "fuzz_eeprom": ["settings/eepsettings.cpp", "modbus/settings.cpp", "board/eeprom.cpp"],
    "fuzz_stored": ["board/flashdisk.cpp", "settings/options.cpp"],
}

FUNC = re.compile(r"^(UN)?COVERED_FUNC: hits: \d+ edges: (\d+)/(\d+) .* (\S+):\d+$")


def coverage(path, root):
    files = {}
    if not os.path.exists(path):
        return files
    for line in open(path, errors="replace"):
        m = FUNC.match(line.strip())
        if not m:
            continue
        f = os.path.relpath(m.group(4), root)
        c = files.setdefault(f, [0, 0, 0, 0])
        c[0] += m.group(1) is None
        c[1] += 1
        c[2] += int(m.group(2))
        c[3] += int(m.group(3))
    return files


def main():
    build, names = sys.argv[1], sys.argv[2:]
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    failed = False
    for h in names:
        d = os.path.join(build, "runs", h)
        rc = open(os.path.join(d, "rc")).read().strip() if os.path.exists(os.path.join(d, "rc")) else "?"
        log = open(os.path.join(d, "log"), errors="replace").read() if os.path.exists(os.path.join(d, "log")) else ""
        done = re.findall(r"#(\d+)\s+DONE\s+cov: (\d+) ft: (\d+)", log)
        secs = re.findall(r"Done \d+ runs in (\d+) second", log)
        status = "ok" if rc == "0" else "FINDING (see %s/artifacts/%s)" % (build, h)
        failed = failed or rc != "0"
        runs, cov, ft = done[-1] if done else ("?", "?", "?")
        print("%-22s %-4s runs %s in %ss, cov %s ft %s" % (h, status, runs, secs[-1] if secs else "?", cov, ft))
        files = coverage(os.path.join(d, "coverage"), root)
        for f in SOURCES.get(h, []):
            c = files.get(f)
            if c:
                print("    %-28s functions %d/%d, edges %d/%d (%d%%)" % (f, c[0], c[1], c[2], c[3],
                                                                        100 * c[2] // max(c[3], 1)))
            else:
                print("    %-28s not reached" % f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
