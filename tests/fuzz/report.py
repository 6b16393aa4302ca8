#!/usr/bin/env python3
"""scripts/fuzz's report.

  report.py sources HARNESS           the parser's own source files (absolute)
  report.py summary BUILD HARNESS...  per harness: the result, the fuzzer's
                                      final coverage and runs, and the lines,
                                      functions and branches of the parser's
                                      files its corpus reaches (llvm-cov);
                                      exits 1 when a harness stopped on a
                                      finding.
"""
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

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

# llvm-cov report: file, regions, missed, cover, functions, missed, executed,
# lines, missed, cover, branches, missed, cover.
ROW = re.compile(r"^(\S+)\s+" + r"\s+".join([r"(\d+)\s+(\d+)\s+([\d.]+%|-)"] * 4) + r"\s*$")


def lines_of(path):
    rows = {}
    if os.path.exists(path):
        for line in open(path, errors="replace"):
            m = ROW.match(line.strip())
            if m and m.group(1) != "TOTAL":
                rows[m.group(1)] = m.groups()[1:]
    return rows


# llvm-cov names the files from their common directory on.
def row_of(rows, f):
    for name, r in rows.items():
        if os.path.join(ROOT, f).endswith("/" + name.lstrip("/")):
            return r
    return None


def summary(build, names):
    failed = False
    for h in names:
        d = os.path.join(build, "runs", h)
        read = lambda f: open(os.path.join(d, f), errors="replace").read() if os.path.exists(os.path.join(d, f)) else ""
        rc = read("rc").strip() or "?"
        log = read("log")
        done = re.findall(r"#(\d+)\s+DONE\s+cov: (\d+) ft: (\d+)", log)
        secs = re.findall(r"Done \d+ runs in (\d+) second", log)
        failed = failed or rc != "0"
        status = "ok" if rc == "0" else "FINDING (input in %s/artifacts/%s/)" % (build, h)
        runs, cov, ft = done[-1] if done else ("?", "?", "?")
        print("%-22s %s: %s runs in %s s, cov %s ft %s" % (h, status, runs, secs[-1] if secs else "?", cov, ft))
        rows = lines_of(os.path.join(d, "lines"))
        for f in SOURCES.get(h, []):
            r = row_of(rows, f)
            if not r:
                print("    %-28s no line report" % f)
                continue
            fn_total, fn_missed = int(r[3]), int(r[4])
            print("    %-28s lines %s (%d of %d), functions %d of %d, branches %s" %
                  (f, r[8], int(r[6]) - int(r[7]), int(r[6]), fn_total - fn_missed, fn_total, r[11]))
    return 1 if failed else 0


def main():
    if sys.argv[1] == "sources":
        print(" ".join(os.path.join(ROOT, f) for f in SOURCES.get(sys.argv[2], [])))
        return 0
    return summary(sys.argv[2], sys.argv[3:])


if __name__ == "__main__":
    sys.exit(main())
