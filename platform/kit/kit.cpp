// The TCP/IP kit's calls as the firmware sees them: the records, the
// tunables, the select sets, the start and stop, the byte order, the errors,
// and the test faults. Each socket call goes to the engine of the run: the
// host's sockets, or the frame engine when the controller model has a wire.
// Every call costs a little board time.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/board.h"
#include "platform/cpu.h"
#include "platform/host/listeners.h"
#include "platform/kit/engine.h"
#include "platform/kit/frames.h"
#include "platform/kit/host_names.h"
#include "platform/kit/kit_api.h"
#include "platform/rom.h"

namespace kit {

// Written by fail() and left alone by the calls here that succeed, so its value means something
// only right after a call has returned -1.
int kit_errno;
ConnBlock connblo[kSockets];
NetInterface nets[1];

int32_t ACKDELAY = 2;
int32_t MAXCDEL = 500;
int32_t MINTXTOUT = 1000;
int32_t MAXTXTOUT = 60000;
int32_t INIT_TXVAR = 3000;
int16_t RETX_THR_R2 = 12;
int32_t TcpKeepAliveTime = 60000;
int32_t ET_TOUT = 1000;
uint8_t IP_TTL = 64;
int32_t ARP_timeout = 60000;
int16_t bWDT = 1;
int16_t bNeedCalulateIpChecksum = 1;
int16_t bNeedCalulateTcpChecksum = 0;
int16_t bNeedCalulateUdpChecksum = 0;

namespace {

// Swaps the two bytes on a little-endian host and does nothing on a big-endian one: 0x1234 becomes
// 0x3412. The swap is its own inverse, so htons and ntohs share it.
constexpr uint16_t NetOrder16(uint16_t v) {
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) return v;
  return uint16_t((v << 8) | (v >> 8));
}
constexpr uint32_t NetOrder32(uint32_t v) {
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) return v;
  return __builtin_bswap32(v);
}

bool g_started = false;

struct Fault {
  test::Call call;
  int nth;
  int error;
};
std::vector<Fault> g_faults;

// Chosen afresh at every call rather than cached, so calls follow whatever frames::active()
// reports at that moment.
const Engine& engine() { return frames::active() ? frames::engine : host_engine; }

}  // namespace

// --- what both engines keep alike ----------------------------------------------

int fail(int error) {
  // The constant -1 lets a caller record the error and return in one statement.
  kit_errno = error;
  return -1;
}

void tick() { vb::Board::get().step(vb::kKitStep); }

// Each matching call counts a fault down until it fires. With nth = 3, two calls leave 2 and then
// 1 and pass; the third reaches 0, returns the error and removes the entry. A return of 0 means no
// fault, so an injected error must not be 0.
int injected(test::Call call) {
  for (size_t i = 0; i < g_faults.size(); ++i) {
    if (g_faults[i].call != call) continue;
    if (--g_faults[i].nth > 0) continue;
    int e = g_faults[i].error;
    g_faults.erase(g_faults.begin() + long(i));
    return e;
  }
  return 0;
}

// While this byte is 1, the ROM's timer tick serves the watchdogs, so a long wait does not end in
// a reset. The caller hands the returned value to restore_waiting_flag, which lets such waits
// nest.
uint8_t set_waiting_flag() {
  auto* flag = static_cast<volatile uint8_t*>(MK_FP(kBiosDataSeg, kWdtFlagOff));
  uint8_t saved = *flag;
  *flag = 1;
  return saved;
}

void restore_waiting_flag(uint8_t saved) { *static_cast<volatile uint8_t*>(MK_FP(kBiosDataSeg, kWdtFlagOff)) = saved; }

// A null limit gives the largest value, standing for no limit. Microseconds are cut to whole
// milliseconds: 2 s and 500000 us give 2500, but 999 us alone give 0.
uint32_t timeout_ms(const timeval* limit) {
  return limit ? uint32_t(limit->tv_sec * 1000 + limit->tv_usec / 1000) : 0xFFFFFFFFu;
}

void give_sets(fd_set* rfds, fd_set* wfds, fd_set* efds, const fd_set& r, const fd_set& w) {
  if (rfds) *rfds = r;
  if (wfds) *wfds = w;
  if (efds) fd_zero(efds);
}

// Sleeps briefly until enough selects in a row were quiet on a paced board, then for up to 10 ms
// at a time. The count restarts only when the long sleep reports a change; otherwise the next call
// sleeps long again.
bool sleep_idle(int* quiet_selects) {
  constexpr vb::Time kDeepIdle = 10 * vb::kMs;
  vb::Board& board = vb::Board::get();
  if (!board.paced() || *quiet_selects < kQuietSelectsForDeepIdle) return board.idle();
  if (!board.idle_long(kDeepIdle)) return false;
  *quiet_selects = 0;  // something the firmware sees changed
  return true;
}

// On false, neither output has been written. The values are copied bytewise because the caller's
// buffer need not be aligned.
bool read_option(int level, int option, const char* value, int len, Option* which, int32_t* setting) {
  if (level == kSolSocket && option == kSoRcvTimeo && value && len >= int(sizeof(int32_t))) {
    std::memcpy(setting, value, sizeof *setting);
    *which = Option::RecvTimeout;
    return true;
  }
  if (level != kSolSocket || option != kSoBroadcast || !value || len < 1) return false;
  int on = 0;
  // Accepts a flag shorter than an int: the bytes not supplied stay 0, so any non-zero byte among
  // those copied turns broadcast on.
  std::memcpy(&on, value, size_t(std::min<int>(len, sizeof on)));
  *setting = on != 0;
  *which = Option::Broadcast;
  return true;
}

// --- select sets --------------------------------------------------------------

void fd_zero(fd_set* set) { std::memset(set, 0, sizeof *set); }
void fd_setbit(int s, fd_set* set) {
  // Socket 10 is bit 2 of byte 1. Numbers outside the set are ignored, which keeps the write
  // inside the array.
  if (s >= 0 && s < kSockets) set->bits[s / 8] |= uint8_t(1u << (s % 8));
}
void fd_clrbit(int s, fd_set* set) {
  if (s >= 0 && s < kSockets) set->bits[s / 8] &= uint8_t(~(1u << (s % 8)));
}
int fd_isset(int s, const fd_set* set) { return s >= 0 && s < kSockets && (set->bits[s / 8] >> (s % 8)) & 1; }

// --- start and stop -----------------------------------------------------------

int Ninit() {
  tick();
  // An injected error is returned directly, not through kit_errno, and before any state has
  // changed.
  if (int e = injected(test::Call::Ninit)) return e;
  if (engine().drop_sockets) engine().drop_sockets();
  // A start without Nterm: stop the open interface first (its driver gives
  // its interrupt vector back).
  if (nets[0].state == 1 && nets[0].link && nets[0].link->shut) nets[0].link->shut(0);
  build_netconf();
  if (engine().start) engine().start();
  Nclkinit();
  Ninitsupp();
  Ninitbuf(1536, 31);
  // Marked closed, so another Ninit does not shut the link again unless it has been opened in
  // between.
  nets[0].state = -1;
  g_started = true;
  return 0;
}

int Nterm() {
  tick();
  // The port and clock are taken down only after a Ninit; the engine is stopped in either case.
  if (g_started) {
    Portterm("*");
    Nclkterm();
  }
  engine().stop();
  g_started = false;
  return 0;
}

// --- socket calls -------------------------------------------------------------

int socket(int family, int type, int protocol) { return engine().socket(family, type, protocol); }
int bind(int s, const sockaddr* addr, int len) { return engine().bind(s, addr, len); }
int listen(int s, int backlog) { return engine().listen(s, backlog); }
int accept(int s, sockaddr* addr, int* len) { return engine().accept(s, addr, len); }
int connect(int s, const sockaddr* addr, int len) { return engine().connect(s, addr, len); }
int recv(int s, char* buf, int len, int flags) { return recvfrom(s, buf, len, flags, nullptr, nullptr); }
int recvfrom(int s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  return engine().recvfrom(s, buf, len, flags, from, fromlen);
}
int send(int s, const char* buf, int len, int flags) { return engine().send(s, buf, len, flags); }
int sendto(int s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  return engine().sendto(s, buf, len, flags, to, tolen);
}
int selectsocket(int n, fd_set* rfds, fd_set* wfds, fd_set* efds, const timeval* limit) {
  vb::firmware_waits();
  return engine().selectsocket(n, rfds, wfds, efds, limit);
}
int closesocket(int s) { return engine().closesocket(s); }
int shutdown(int s, int how) { return engine().shutdown(s, how); }
int setsockopt(int s, int level, int option, const char* value, int len) {
  return engine().setsockopt(s, level, option, value, len);
}
int ioctlsocket(int s, long cmd, long* arg) { return engine().ioctlsocket(s, cmd, arg); }
int getsockstate(int s) { return engine().getsockstate(s); }

uint16_t htons(uint16_t v) { return NetOrder16(v); }
uint32_t htonl(uint32_t v) { return NetOrder32(v); }
uint16_t ntohs(uint16_t v) { return NetOrder16(v); }
uint32_t ntohl(uint32_t v) { return NetOrder32(v); }

uint32_t inet_addr(const char* text) {
  ::in_addr a{};
  if (!text || ::inet_pton(AF_INET, text, &a) != 1) return INADDR_BROADCAST;
  return a.s_addr;
}

// --- tests ----------------------------------------------------------------------

namespace test {
// Faults add up and outlast a restart of the kit; each stays until it fires or clear_faults()
// runs.
void fail(Call call, int nth, int error) { g_faults.push_back({call, nth, error}); }
void clear_faults() { g_faults.clear(); }
}  // namespace test

}  // namespace kit
