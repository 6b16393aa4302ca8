"""What the benchmarks share: the end-to-end helpers (tests/e2e/gwtest.py),
the directory of the image binaries, the CPU time of a process and reading a
reply of known size."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import gwtest  # noqa: E402


def use_bin_dir(given=None):
    """The image binaries' directory: `given`, else GW_BIN_DIR, else the first
    of build-rel, build-test and build that holds gw-pab4. The end-to-end
    helpers start images from it."""
    d = given or os.environ.get("GW_BIN_DIR")
    if not d:
        for name in ("build-rel", "build-test", "build"):
            if os.path.exists(os.path.join(ROOT, name, "gw-pab4")):
                d = os.path.join(ROOT, name)
                break
    if not d:
        sys.exit("no gw-pab4 binary found; build one or give its directory")
    d = os.path.abspath(d)
    os.environ["GW_BIN_DIR"] = d
    gwtest.BIN_DIR = d
    return d


def cpu_seconds(pid):
    """CPU time of a process (all its threads) in seconds, to the nanosecond."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0]) / 1e9
    except OSError:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def recv_at_least(sock, n, chunk=256):
    """At least n bytes from the socket; a closed connection is an error."""
    got = b""
    while len(got) < n:
        data = sock.recv(chunk)
        if not data:
            raise RuntimeError("connection closed")
        got += data
    return got
