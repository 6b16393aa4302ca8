/*
 * Picks port numbers for tests and reserves them across processes. Lease collects the offsets that
 * keep all wanted ports in the allowed range, shuffles them and passes each set to Take until one
 * succeeds; Port and ModuleOffset are built on Lease. Take accepts a set only as a whole: no port
 * already in g_held, a lock on each port's byte, and a successful trial bind. The lock descriptor
 * and g_held last as long as the process.
 */
#include "tests/unit/test_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>

namespace testports {

namespace {

const char kLockFile[] = "/tmp/gw-test-ports.lock";

struct Range {
  int lo = 32768, hi = 60999;
};

Range EphemeralRange() {
  Range r;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    // A partial read may already have changed lo, so both limits go back to the defaults.
    if (std::fscanf(f, "%d %d", &r.lo, &r.hi) != 2) r = Range{};
    std::fclose(f);
  }
  return r;
}

// Opened once and kept open: closing any descriptor of this file would drop all of the process's
// fcntl locks on it.
int LockFd() {
  static int fd = [] {
    int f = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (f >= 0) {
      ::fchmod(f, 0666);  // shared by every user's tests
      return f;
    }
    // Fallback when the shared file cannot be opened; these locks are seen only by processes that
    // use the same per-user file.
    std::string own = std::string(kLockFile) + "." + std::to_string(::getuid());
    return ::open(own.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }();
  return fd;
}

// One byte of the lock file per port; the lock belongs to this process.
bool SetLock(int port, short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = port;
  l.l_len = 1;
  // F_SETLK fails at once when another process holds the byte, so a busy port costs no waiting.
  return ::fcntl(LockFd(), F_SETLK, &l) == 0;
}

bool Bindable(int port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    ::sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<::sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!ok) return false;
  }
  return true;
}

// Ports this process holds: its own locks do not exclude it.
std::set<int> g_held;

}  // namespace

bool Take(const std::vector<int>& ports) {
  std::vector<int> taken;
  for (int p : ports) {
    // g_held is asked first because fcntl would grant this process a lock it already has.
    if (g_held.count(p) || !SetLock(p, F_WRLCK)) break;
    taken.push_back(p);
  }
  bool ok = taken.size() == ports.size() && std::all_of(ports.begin(), ports.end(), Bindable);
  if (ok) {
    g_held.insert(ports.begin(), ports.end());
  } else {
    // Releases just the locks of this attempt; ports leased earlier stop the loop above and so are
    // not in taken.
    for (int p : taken) SetLock(p, F_UNLCK);
  }
  return ok;
}

int Lease(const std::vector<int>& ports) {
  Range eph = EphemeralRange();
  auto fits = [&](int off) {
    return std::all_of(ports.begin(), ports.end(), [&](int p) {
      int port = off + p;
      return port >= 1024 && port <= 65535 && (port < eph.lo || port > eph.hi);
    });
  };
  std::vector<int> candidates;
  for (int off = 0; off <= 60000; ++off)
    if (fits(off)) candidates.push_back(off);
  std::shuffle(candidates.begin(), candidates.end(), std::mt19937(std::random_device{}()));
  // Limits the number of lock and bind attempts.
  if (candidates.size() > 500) candidates.resize(500);
  for (int off : candidates) {
    std::vector<int> want;
    for (int p : ports) want.push_back(off + p);
    if (Take(want)) return off;
  }
  return -1;
}

// With the default range 32768 to 60999, port 52520 needs an offset of at least 8480 to get above
// it, and 54321 allows at most 11214 before 65535 is passed. The result is kept, a -1 as well.
int ModuleOffset() {
  static const int offset = [] {
    std::vector<int> ports = {23, 80, 502, 9999, 52520, 54321};
    for (int k = 0; k <= 8; ++k) ports.push_back(10000 + k);
    return Lease(ports);
  }();
  return offset;
}

int Port() { return Lease({0}); }

}  // namespace testports
