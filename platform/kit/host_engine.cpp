// The kit's engine on non-blocking host sockets (--net host). Kit socket
// numbers 0..31 are handed out lowest free first; no call blocks in the
// kernel: waits are polling loops on the board clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/cpu.h"
#include "platform/host/config.h"
#include "platform/host/listeners.h"
#include "platform/kit/engine.h"
#include "platform/kit/host_names.h"
#include "platform/kit/kit_api.h"
#include "platform/rom.h"

namespace kit {

namespace {

struct Sock {
  int fd = -1;
  int type = 0;
  bool listening = false;
  bool connecting = false;
  bool nonblocking = false;
  uint32_t recv_timeout_ms = 0;  // 0: kRecvTimeoutMs
  int watch = 0;
  // The host may hold input: set when a wait or a scan reported the socket
  // readable, cleared when a read found nothing. A non-blocking read of a
  // paced board asks the host only while it is set.
  bool maybe_readable = true;
  bool watch_input = false;  // a non-blocking read found nothing: the wait watches for input
  std::vector<char> unsent;  // tail of a send the host took only in part
  // A datagram socket on "any address" hears the bound address on fd and the
  // interface's broadcasts on this second host socket.
  int broadcast_fd = -1;
  int broadcast_watch = 0;
  uint16_t kit_port = 0;  // the port the firmware bound, before the offset
};

Sock g_socks[kSockets];
// Set when the board's idle poll saw an event on one of the kit's sockets.
bool g_host_event = true;

bool valid(int s) { return s >= 0 && s < kSockets && g_socks[s].fd >= 0; }

Sock* lookup(int s) {
  tick();
  if (!valid(s)) {
    kit_errno = NE_BADSOCK;
    return nullptr;
  }
  return &g_socks[s];
}

int host_error(int err) {
  switch (err) {
    case EAGAIN:
      return NE_WOULDBLOCK;
    case ENOBUFS:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
      return NE_NOBUF;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return NE_NOROUTE;
    case ETIMEDOUT:
      return NE_TIMEDOUT;
    default:
      return NE_BADSOCK;
  }
}

int lowest_free() {
  for (int s = 0; s < kSockets; ++s)
    if (g_socks[s].fd < 0) return s;
  return -1;
}

// Host events on fd, one of kit socket s's host sockets, wake the kit.
int watch_host_fd(int s, int fd) {
  return vb::Board::get().watch_fd(fd, 0, [s](short revents) {
    g_host_event = true;
    if (revents & (POLLIN | POLLHUP | POLLERR)) g_socks[s].maybe_readable = true;
  });
}

int adopt(int fd, int type) {
  int s = lowest_free();
  if (s < 0) {
    ::close(fd);
    return fail(NE_NOBUF);
  }
  Sock& k = g_socks[s];
  k = Sock{};
  k.fd = fd;
  k.type = type;
  k.watch = watch_host_fd(s, fd);
  connblo[s] = ConnBlock{1, CS_OPEN, 0, 0, 0, nullptr, nullptr, nullptr};
  return s;
}

void close_broadcast(Sock& k) {
  if (k.broadcast_fd < 0) return;
  if (vb::Board::exists()) vb::Board::get().unwatch_fd(k.broadcast_watch);
  ::close(k.broadcast_fd);
  k.broadcast_fd = -1;
}

void release(int s) {
  Sock& k = g_socks[s];
  if (k.fd < 0) return;
  close_broadcast(k);
  if (vb::Board::exists()) vb::Board::get().unwatch_fd(k.watch);
  ::close(k.fd);
  k = Sock{};
  connblo[s] = ConnBlock{};
}

void close_all() {
  for (int s = 0; s < kSockets; ++s) release(s);
}

// Host events of one socket, without waiting.
short host_events(const Sock& k, short want) {
  pollfd p{k.fd, want, 0};
  if (::poll(&p, 1, 0) <= 0) return 0;
  return p.revents;
}

void flush_unsent(Sock& k) {
  while (!k.unsent.empty()) {
    ssize_t n = ::send(k.fd, k.unsent.data(), k.unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    k.unsent.erase(k.unsent.begin(), k.unsent.begin() + n);
  }
}

void flush_all_unsent() {
  for (auto& k : g_socks)
    if (k.fd >= 0 && !k.unsent.empty()) flush_unsent(k);
}

// The board wakes from its idle sleep for these sockets' host events. The
// board changes its interest set only where a socket's events change.
void arm(int s, short events) {
  Sock& k = g_socks[s];
  if (!k.unsent.empty()) events |= POLLOUT;
  if (k.watch_input) events |= POLLIN;
  vb::Board::get().set_fd_events(k.watch, events);
  if (k.broadcast_fd >= 0) vb::Board::get().set_fd_events(k.broadcast_watch, short(events & POLLIN));
}

// Arms socket `only` for `events` and every other socket for nothing else
// than what it always needs.
void arm_only(int only, short events) {
  for (int s = 0; s < kSockets; ++s)
    if (g_socks[s].fd >= 0) arm(s, s == only ? events : 0);
}

// A blocking wait of the kit: polls the stack and the clock until ready()
// or the time-out, with the ROM's watchdog flag set to 1 meanwhile.
template <class Ready>
bool wait_for(int s, short events, uint32_t timeout_ms, Ready ready) {
  uint8_t saved = set_waiting_flag();
  uint32_t start = TimeMS();
  bool ok = false;
  while (!(ok = ready()) && TimeMS() - start < timeout_ms) {
    NetTask(0);
    arm_only(s, events);
    vb::Board::get().idle();
  }
  restore_waiting_flag(saved);
  return ok;
}

uint32_t bind_address() {
  const std::string& b = vb::host_config().bind;
  ::in_addr a{};
  if (b.empty() || ::inet_pton(AF_INET, b.c_str(), &a) != 1) return htonl(INADDR_LOOPBACK);
  return a.s_addr;
}

// Where an outgoing packet or connection for addr really goes (a map's
// ":PORT" also replaces the port, in network order); false when the run may
// not reach it.
bool route(uint32_t addr, uint32_t* host, uint16_t* port) {
  if (addr == INADDR_BROADCAST) addr = vb::broadcast_of(bind_address());
  char text[INET_ADDRSTRLEN] = {};
  ::in_addr a{addr};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  auto& maps = vb::host_config().maps;
  auto it = maps.find(text);
  if (it != maps.end()) {
    std::string target = it->second;
    size_t colon = target.find(':');
    if (colon != std::string::npos) {
      *port = htons(uint16_t(std::strtoul(target.c_str() + colon + 1, nullptr, 10)));
      target.resize(colon);
    }
    ::in_addr m{};
    if (::inet_pton(AF_INET, target.c_str(), &m) != 1) return false;
    addr = m.s_addr;
  }
  if (vb::host_config().test_run && (ntohl(addr) >> 24) != 127) return false;
  *host = addr;
  return true;
}

::sockaddr_in host_address(const sockaddr_in& a) {
  ::sockaddr_in h{};
  h.sin_family = AF_INET;
  h.sin_port = a.sin_port;
  h.sin_addr.s_addr = a.sin_addr.s_addr;
  return h;
}

void kit_address(const ::sockaddr_in& h, sockaddr* out, int* len) {
  if (!out) return;
  sockaddr_in a{};
  a.sin_family = kAfInet;
  a.sin_port = h.sin_port;
  a.sin_addr.s_addr = h.sin_addr.s_addr;
  int n = len ? std::min<int>(*len, sizeof a) : int(sizeof a);
  if (n > 0) std::memcpy(out, &a, size_t(n));
  if (len) *len = sizeof a;
}

int finish_connect(int s, Sock& k) {
  int err = 0;
  socklen_t l = sizeof err;
  ::getsockopt(k.fd, SOL_SOCKET, SO_ERROR, &err, &l);
  k.connecting = false;
  if (err) {
    connblo[s].state = CS_OPEN;
    return fail(err == ETIMEDOUT ? NE_TIMEDOUT : err == ECONNREFUSED ? NE_BADSOCK : host_error(err));
  }
  connblo[s].state = CS_ESTABLISHED;
  return 0;
}

// Which of the asked sockets are ready, with one host poll for all of them
// (a datagram socket's broadcast listener counts as that socket).
int scan(int n, fd_set* rfds, fd_set* wfds, fd_set* out_r, fd_set* out_w) {
  pollfd fds[2 * kSockets];
  int socks[2 * kSockets];
  int m = 0;
  for (int s = 0; s < n && s < kSockets; ++s) {
    if (!valid(s)) continue;
    Sock& k = g_socks[s];
    short want = 0;
    if (rfds && fd_isset(s, rfds) && !k.connecting) want |= POLLIN;
    if (wfds && fd_isset(s, wfds)) want |= POLLOUT;
    if (!want) continue;
    fds[m] = pollfd{k.fd, want, 0};
    socks[m++] = s;
    if (k.broadcast_fd >= 0 && (want & POLLIN)) {
      fds[m] = pollfd{k.broadcast_fd, POLLIN, 0};
      socks[m++] = s;
    }
  }
  if (m == 0 || ::poll(fds, nfds_t(m), 0) <= 0) return 0;
  int count = 0;
  for (int i = 0; i < m; ++i) {
    int s = socks[i];
    if (s < 0 || s >= kSockets) continue;  // never: tells GCC's -Warray-bounds so in release builds
    Sock& k = g_socks[s];
    short ev = fds[i].revents;
    bool failed = ev & (POLLHUP | POLLERR);
    if ((fds[i].events & POLLIN) && (ev & POLLIN || failed) && !fd_isset(s, out_r)) {
      k.maybe_readable = true;
      fd_setbit(s, out_r);
      ++count;
    }
    if ((fds[i].events & POLLOUT) && (ev & POLLOUT || failed)) {
      if (k.connecting) finish_connect(s, k);
      if (k.unsent.empty()) {
        fd_setbit(s, out_w);
        ++count;
      }
    }
  }
  return count;
}

void arm_sets(int n, const fd_set* rfds, const fd_set* wfds) {
  for (int s = 0; s < kSockets; ++s) {
    if (!valid(s)) continue;
    short ev = 0;
    if (s < n && rfds && fd_isset(s, rfds)) ev |= POLLIN;
    if (s < n && wfds && fd_isset(s, wfds)) ev |= POLLOUT;
    arm(s, ev);
  }
}

// An empty zero-time-out select costs only its board time while a round of
// empty passes (one per serial port of the largest board) has not gone by
// since the board last woke or a select found something: a main loop that
// serves one port per pass gets to every port before the board sleeps.
constexpr int kFreeEmptySelects = 8;
int g_free_selects;
int g_quiet_selects;

// The DHCP client's port: on host sockets there is no network to ask, so the
// module keeps its stored address; the runner says so once.
int no_dhcp() {
  static bool said = false;
  if (!said) std::fprintf(stderr, "kit: DHCP is not available with --net host; the stored address is used\n");
  said = true;
  return NE_NOROUTE;
}

std::string host_text(const ::sockaddr_in& h) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &h.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(h.sin_port));
}

// Binds fd to *h; a port below 1024 that needs privileges moves up (*h then
// holds the new port). 0, or the kit's error after the message on stderr.
int host_bind(int fd, ::sockaddr_in* h) {
  auto try_bind = [&] { return ::bind(fd, reinterpret_cast<const ::sockaddr*>(h), sizeof *h) == 0; };
  if (try_bind()) return 0;
  uint16_t port = ntohs(h->sin_port);
  if (errno == EACCES && port > 0 && port < 1024) {
    h->sin_port = htons(vb::unprivileged_port(port));
    if (try_bind()) return 0;
  }
  int err = errno;
  std::fprintf(stderr, "kit: cannot bind %s: %s\n", host_text(*h).c_str(), std::strerror(err));
  return err == EADDRINUSE ? NE_NOBUF : host_error(err);
}

// The broadcast listener beside datagram socket s, bound to `unicast`.
int open_broadcast(int s, ::sockaddr_in unicast) {
  Sock& k = g_socks[s];
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return host_error(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  unicast.sin_addr.s_addr = vb::broadcast_of(unicast.sin_addr.s_addr);
  if (int err = host_bind(fd, &unicast)) {
    ::close(fd);
    return err;
  }
  close_broadcast(k);
  k.broadcast_fd = fd;
  k.broadcast_watch = watch_host_fd(s, fd);
  return 0;
}

// --- the engine's calls ----------------------------------------------------------

int socket_call(int family, int type, int) {
  tick();
  if (int e = injected(test::Call::Socket)) return fail(e);
  if (family != kAfInet || (type != kSockStream && type != kSockDgram)) return fail(NE_BADSOCK);
  if (lowest_free() < 0) return fail(NE_NOBUF);
  int fd = ::socket(AF_INET, (type == kSockStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(host_error(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (type == kSockStream) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return adopt(fd, type);
}

int bind_call(int s, const sockaddr* addr, int len) {
  Sock* k = lookup(s);
  if (!k) return -1;
  if (int e = injected(test::Call::Bind)) return fail(e);
  if (!addr || len < int(sizeof(sockaddr_in))) return fail(NE_BADSOCK);
  sockaddr_in a;
  std::memcpy(&a, addr, sizeof a);
  ::sockaddr_in h = host_address(a);
  uint16_t port = ntohs(a.sin_port);
  if (k->type == kSockDgram && port == kDhcpClientPort) return fail(no_dhcp());
  if (port) {
    int host_port = vb::listener_host_port(k->type == kSockDgram, port);
    if (host_port < 0) return fail(NE_BADSOCK);
    port = uint16_t(host_port);
  }
  h.sin_port = htons(port);
  if (a.sin_addr.s_addr == INADDR_ANY) h.sin_addr.s_addr = bind_address();
  if (int err = host_bind(k->fd, &h)) return fail(err);
  k->kit_port = ntohs(a.sin_port);
  if (k->type != kSockDgram || !port) return 0;
  std::string where = host_text(h);
  // A datagram socket on "any address" also serves the broadcasts of the
  // bound interface (127.255.255.255 on loopback).
  if (a.sin_addr.s_addr == INADDR_ANY && h.sin_addr.s_addr != INADDR_ANY) {
    if (int err = open_broadcast(s, h)) return fail(err);
    h.sin_addr.s_addr = vb::broadcast_of(h.sin_addr.s_addr);
    where += " and " + host_text(h);
  }
  vb::announce_listener(true, k->kit_port, ntohs(h.sin_port), where);
  return 0;
}

int listen_call(int s, int backlog) {
  Sock* k = lookup(s);
  if (!k) return -1;
  if (int e = injected(test::Call::Listen)) return fail(e);
  if (k->type != kSockStream || ::listen(k->fd, backlog > 0 ? backlog : 1) < 0) return fail(NE_BADSOCK);
  k->listening = true;
  connblo[s].state = CS_LISTEN;
  ::sockaddr_in h{};
  socklen_t l = sizeof h;
  if (k->kit_port && ::getsockname(k->fd, reinterpret_cast<::sockaddr*>(&h), &l) == 0)
    vb::announce_listener(false, k->kit_port, ntohs(h.sin_port), host_text(h));
  return 0;
}

int accept_call(int s, sockaddr* addr, int* len) {
  Sock* k = lookup(s);
  if (!k) return -1;
  if (!k->listening) return fail(NE_BADSOCK);
  if (int e = injected(test::Call::Accept)) return fail(e);
  ::sockaddr_in peer{};
  int fd = -1;
  auto try_accept = [&] {
    socklen_t l = sizeof peer;
    fd = ::accept4(k->fd, reinterpret_cast<::sockaddr*>(&peer), &l, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return fd >= 0 || (errno != EAGAIN && errno != ECONNABORTED);
  };
  if (!try_accept()) {
    if (k->nonblocking) return fail(NE_WOULDBLOCK);
    if (!wait_for(s, POLLIN, kAcceptTimeoutMs, try_accept)) return fail(NE_TIMEDOUT);
  }
  if (fd < 0) return fail(host_error(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int ns = adopt(fd, kSockStream);  // a full table closes the newcomer
  if (ns < 0) return -1;
  connblo[ns].state = CS_ESTABLISHED;
  kit_address(peer, addr, len);
  return ns;
}

int connect_call(int s, const sockaddr* addr, int len) {
  Sock* k = lookup(s);
  if (!k) return -1;
  if (!addr || len < int(sizeof(sockaddr_in))) return fail(NE_BADSOCK);
  sockaddr_in a;
  std::memcpy(&a, addr, sizeof a);
  ::sockaddr_in h = host_address(a);
  if (!route(a.sin_addr.s_addr, &h.sin_addr.s_addr, &h.sin_port)) return fail(NE_NOROUTE);
  if (::connect(k->fd, reinterpret_cast<::sockaddr*>(&h), sizeof h) == 0) {
    connblo[s].state = CS_ESTABLISHED;
    return 0;
  }
  if (errno != EINPROGRESS) return fail(host_error(errno));
  k->connecting = true;
  connblo[s].state = CS_CONNECTING;
  if (k->nonblocking) return fail(NE_INPROGRESS);
  if (!wait_for(s, POLLOUT, kConnectTimeoutMs, [&] { return host_events(*k, POLLOUT) != 0; })) {
    k->connecting = false;
    return fail(NE_TIMEDOUT);
  }
  return finish_connect(s, *k);
}

int recvfrom_call(int s, char* buf, int len, int, sockaddr* from, int* fromlen) {
  Sock* k = lookup(s);
  if (!k) return -1;
  if (int e = injected(test::Call::Recv)) return fail(e);
  if (!buf || len < 0) return fail(NE_BADSOCK);
  ::sockaddr_in peer{};
  ssize_t n = -1;
  auto try_recv = [&] {
    socklen_t l = sizeof peer;
    n = ::recvfrom(k->fd, buf, size_t(len), MSG_DONTWAIT, reinterpret_cast<::sockaddr*>(&peer), &l);
    if (n < 0 && errno == EAGAIN && k->broadcast_fd >= 0) {
      l = sizeof peer;
      n = ::recvfrom(k->broadcast_fd, buf, size_t(len), MSG_DONTWAIT, reinterpret_cast<::sockaddr*>(&peer), &l);
    }
    if (n < 0 && errno == EAGAIN) k->maybe_readable = false;
    return n >= 0 || errno != EAGAIN;
  };
  // A non-blocking read that the last wait did not report readable would
  // find nothing: the runner does not ask the host (the socket is watched).
  if (k->nonblocking && !k->maybe_readable && vb::Board::get().paced()) return fail(NE_WOULDBLOCK);
  if (!try_recv()) {
    if (k->nonblocking) {
      k->watch_input = true;
      return fail(NE_WOULDBLOCK);
    }
    uint32_t limit = k->recv_timeout_ms ? k->recv_timeout_ms : kRecvTimeoutMs;
    if (!wait_for(s, POLLIN, limit, try_recv)) return fail(NE_TIMEDOUT);
  }
  if (n < 0) return fail(host_error(errno));
  if (k->type == kSockDgram) kit_address(peer, from, fromlen);
  return int(n);
}

int send_call(int s, const char* buf, int len, int) {
  Sock* k = lookup(s);
  if (!k) return -1;
  if (int e = injected(test::Call::Send)) return fail(e);
  if (!buf || len < 0 || k->listening || k->connecting) return fail(NE_BADSOCK);
  flush_unsent(*k);
  if (!k->unsent.empty()) return fail(NE_NOBUF);  // all or nothing
  if (len == 0) return 0;
  ssize_t n = ::send(k->fd, buf, size_t(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return fail(errno == EAGAIN ? NE_NOBUF : host_error(errno));
  // The host took part of it: the kit keeps the rest and sends it later.
  if (n < len) k->unsent.assign(buf + n, buf + len);
  return len;
}

int sendto_call(int s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  Sock* k = lookup(s);
  if (!k) return -1;
  if (k->type != kSockDgram || !to) return send_call(s, buf, len, flags);
  if (!buf || len < 0 || tolen < int(sizeof(sockaddr_in))) return fail(NE_BADSOCK);
  sockaddr_in a;
  std::memcpy(&a, to, sizeof a);
  ::sockaddr_in h = host_address(a);
  if (!route(a.sin_addr.s_addr, &h.sin_addr.s_addr, &h.sin_port)) return fail(NE_NOROUTE);
  // A broadcast reaches the peers of this run, whose ports carry the offset.
  if (a.sin_addr.s_addr == INADDR_BROADCAST && a.sin_port) {
    int port = ntohs(a.sin_port) + vb::host_config().port_offset;
    if (port > 65535) return fail(NE_NOROUTE);  // no peer of this run can listen there
    h.sin_port = htons(uint16_t(port));
  }
  ssize_t n =
      ::sendto(k->fd, buf, size_t(len), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<::sockaddr*>(&h), sizeof h);
  if (n < 0) return fail(errno == EAGAIN ? NE_NOBUF : host_error(errno));
  return int(n);
}

int selectsocket_call(int n, fd_set* rfds, fd_set* wfds, fd_set* efds, const timeval* limit) {
  tick();
  if (n < 0) return fail(NE_BADSOCK);
  uint32_t wait_ms = timeout_ms(limit);
  fd_set r{}, w{};
  NetTask(0);
  flush_all_unsent();
  // A socket stays ready until it is served, so the host is asked again only
  // after the idle poll reported an event or when the last call found some.
  int count = 0;
  if (g_host_event) {
    g_host_event = false;
    count = scan(n, rfds, wfds, &r, &w);
  }
  bool free_pass = count == 0 && wait_ms == 0 && g_free_selects > 0;
  if (free_pass) {
    --g_free_selects;
    arm_sets(n, rfds, wfds);
    if (vb::Board::get().look_at_host() && g_host_event) {
      g_host_event = false;
      count = scan(n, rfds, wfds, &r, &w);
    }
  }
  if (count == 0 && !free_pass) {
    // Nothing ready: the board sleeps until its next event or host I/O.
    uint8_t saved = set_waiting_flag();
    uint32_t start = TimeMS();
    do {
      arm_sets(n, rfds, wfds);
      if (sleep_idle(&g_quiet_selects)) g_free_selects = kFreeEmptySelects;
      if (wait_ms) NetTask(0);  // a zero-time-out select polls the stack once
      flush_all_unsent();
      if (g_host_event) {
        g_host_event = false;
        count = scan(n, rfds, wfds, &r, &w);
      }
    } while (count == 0 && TimeMS() - start < wait_ms);
    restore_waiting_flag(saved);
  }
  if (count > 0) {
    g_host_event = true;
    g_quiet_selects = 0;
    g_free_selects = kFreeEmptySelects;
  } else if (!free_pass && g_quiet_selects < kQuietSelectsForDeepIdle) {
    ++g_quiet_selects;
  }
  give_sets(rfds, wfds, efds, r, w);
  return count;
}

int closesocket_call(int s) {
  Sock* k = lookup(s);
  if (!k) return -1;
  flush_unsent(*k);
  release(s);
  return 0;
}

int shutdown_call(int s, int how) {
  Sock* k = lookup(s);
  if (!k) return -1;
  if (k->type == kSockStream && !k->listening) ::shutdown(k->fd, how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR);
  return 0;
}

int setsockopt_call(int s, int level, int option, const char* value, int len) {
  Sock* k = lookup(s);
  if (!k) return -1;
  Option which;
  int32_t setting = 0;
  if (!read_option(level, option, value, len, &which, &setting)) return fail(NE_BADSOCK);
  if (which == Option::RecvTimeout) {
    k->recv_timeout_ms = setting > 0 ? uint32_t(setting) : 0;
  } else {
    int on = setting;
    ::setsockopt(k->fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  return 0;
}

int ioctlsocket_call(int s, long cmd, long* arg) {
  Sock* k = lookup(s);
  if (!k) return -1;
  if (!arg) return fail(NE_BADSOCK);
  if (cmd == kFionbio) {
    k->nonblocking = *arg != 0;
    return 0;
  }
  if (cmd == kFionread) {
    int avail = 0;
    if (!k->listening) ::ioctl(k->fd, FIONREAD, &avail);
    if (avail == 0 && k->broadcast_fd >= 0) ::ioctl(k->broadcast_fd, FIONREAD, &avail);
    *arg = avail;
    return 0;
  }
  return fail(NE_BADSOCK);
}

int getsockstate_call(int s) {
  Sock* k = lookup(s);
  if (!k) return -1;
  if (k->connecting && host_events(*k, POLLOUT) != 0) finish_connect(s, *k);
  if (k->connecting) {
    // The caller polls a connect under way: the board sleeps meanwhile.
    arm_only(s, POLLOUT);
    vb::Board::get().idle();
  }
  return connblo[s].state;
}

}  // namespace

const Engine host_engine = {close_all,        nullptr,           close_all,        socket_call,   bind_call,
                            listen_call,      accept_call,       connect_call,     recvfrom_call, send_call,
                            sendto_call,      selectsocket_call, closesocket_call, shutdown_call, setsockopt_call,
                            ioctlsocket_call, getsockstate_call};

namespace test {
int host_fd(int s) { return s >= 0 && s < kSockets ? g_socks[s].fd : -1; }
}  // namespace test

}  // namespace kit
