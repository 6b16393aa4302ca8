// Waits whose result comes from the host: bytes through loopback sockets and
// PTYs reach the other end when the host's kernel delivers them, which on a
// busy machine may be many milliseconds later. Such a wait is bounded in host
// time, generously, never by a count of tries or passes (which a fast loop
// uses up before a slow host delivers), and between its steps it waits for
// the host, so that board time does not run far ahead meanwhile.
#pragma once

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>

#include "platform/board.h"

namespace hostwait {

constexpr std::chrono::seconds kLimit{20};

// kLimit of host time from its making on.
struct Deadline {
  std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + kLimit;
  bool passed() const { return std::chrono::steady_clock::now() >= end; }
};

// Waits up to 1 ms of host time for input on fd, or, without one, on the
// board's interest set (the kit's armed sockets, the wires).
inline void Wait(vb::Board& board, int fd = -1) {
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 1);
  } else {
    board.poll_host(vb::kMs);
  }
}

// Runs step() until done() holds, waiting for the host between steps; false
// when done() still fails after kLimit of host time.
template <class Done, class Step>
bool Until(vb::Board& board, Done done, Step step, int fd = -1) {
  Deadline limit;
  while (!done()) {
    if (limit.passed()) return false;
    step();
    if (!done()) Wait(board, fd);
  }
  return true;
}

// Whether fd becomes readable within kLimit of host time.
inline bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, int(std::chrono::milliseconds(kLimit).count())) > 0;
}

// Waits until what was sent on the TCP socket fd has reached its peer on
// loopback (nothing left unacknowledged in fd's send queue), so that the
// other end reads it at once; false after kLimit of host time, and at once
// when the peer has reset the connection (what is still queued then stays
// counted in the queue but never arrives).
inline bool Delivered(int fd) {
  Deadline limit;
  for (;;) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) < 0 || queued == 0) return true;
    if (limit.passed()) return false;
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 1) > 0 && (p.revents & (POLLHUP | POLLERR))) return false;
  }
}

}  // namespace hostwait
