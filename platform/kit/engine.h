// The kit's two engines behind its socket calls: the host's sockets
// (host_engine.cpp) and the IPv4 stack on Ethernet frames (frames.cpp).
// kit.cpp holds the calls themselves, their records and errors, and hands
// each call to the engine of the run; this header is what the engines share.
#pragma once

#include <cstdint>

#include "platform/board.h"
#include "platform/kit/kit_api.h"

namespace kit {

struct Engine {
  // Closes every socket before the interface is shut at a start (may be null).
  void (*drop_sockets)();
  // The engine's part of Ninit, once the host rows are built (may be null).
  int (*start)();
  // The engine's part of Nterm, after the interface was shut.
  void (*stop)();
  int (*socket)(int family, int type, int protocol);
  int (*bind)(int s, const sockaddr* addr, int len);
  int (*listen)(int s, int backlog);
  int (*accept)(int s, sockaddr* addr, int* len);
  int (*connect)(int s, const sockaddr* addr, int len);
  int (*recvfrom)(int s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
  int (*send)(int s, const char* buf, int len, int flags);
  int (*sendto)(int s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
  int (*selectsocket)(int n, fd_set* rfds, fd_set* wfds, fd_set* efds, const timeval* limit);
  int (*closesocket)(int s);
  int (*shutdown)(int s, int how);
  int (*setsockopt)(int s, int level, int option, const char* value, int len);
  int (*ioctlsocket)(int s, long cmd, long* arg);
  int (*getsockstate)(int s);
};

extern const Engine host_engine;
namespace frames {
extern const Engine engine;
}

// --- what both engines keep alike ----------------------------------------------

constexpr uint32_t kConnectTimeoutMs = 20000;
constexpr uint32_t kRecvTimeoutMs = 60000;
constexpr uint32_t kAcceptTimeoutMs = 60000;
// The DHCP client's port.
constexpr uint16_t kDhcpClientPort = 68;

// -1 with kit_errno set.
int fail(int error);
// The board time of one kit call.
void tick();
// A fault a test planned for this call (the error), 0 when none.
int injected(test::Call call);

// The ROM's watchdog flag is 1 while the kit waits: set returns the value to
// put back.
uint8_t set_waiting_flag();
void restore_waiting_flag(uint8_t saved);

// A select's time-out in ms (no limit: 0xFFFFFFFF).
uint32_t timeout_ms(const timeval* limit);
// Hands a select's ready sets to the caller; efds comes back empty.
void give_sets(fd_set* rfds, fd_set* wfds, fd_set* efds, const fd_set& r, const fd_set& w);

// After this many selects in a row found nothing, a select sleeps up to a
// few milliseconds at once (Board::idle_long): the ticks of that time run in
// a row, host I/O or an interrupt of another source ends it. An idle runner
// so wakes a tenth as often.
constexpr int kQuietSelectsForDeepIdle = 200;
// The board sleeps in a select with nothing ready: an idle wait while fewer
// than kQuietSelectsForDeepIdle selects in a row found nothing, then a long
// idle (which host I/O or a non-tick interrupt ends, and which then resets
// the count). True when host I/O or a device interrupt ended the sleep (a
// tick alone is no reason to start a round of free passes).
bool sleep_idle(int* quiet_selects);

// The kit's socket options: SO_RCVTIMEO (a time-out in ms, 0 or less for the
// default) and SO_BROADCAST (0 or 1); false for anything else.
enum class Option { RecvTimeout, Broadcast };
bool read_option(int level, int option, const char* value, int len, Option* which, int32_t* setting);

}  // namespace kit
