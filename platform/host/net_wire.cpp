/*
 * Moves Ethernet frames between the board's controller model and one of three backends: libslirp
 * in this process, a VDE connection or a TAP device. Outgoing frames enter through send_frame(),
 * which captures them and passes them to the backend. Incoming ones go through NetWire::post(),
 * which pads, captures and queues them until a board event delivers them. Waiting is left to the
 * board's descriptor watches and scheduled events, whose callbacks hold a raw `this`, so a wire
 * must drop them before it goes. make_net_wire() chooses the backend from the --net value.
 */
#include "platform/host/net_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libslirp.h>
#include <linux/if.h>
#include <linux/if_tun.h>
extern "C" {
#include <libvdeplug.h>  // a C header without C linkage of its own
}
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "platform/board.h"
#include "platform/host/config.h"
#include "platform/host/listeners.h"

namespace vb {

namespace {

// slirp's network: the module gets 10.0.2.15 from its DHCP server at
// 10.0.2.2, which is also the gateway and stands for the host.
constexpr uint32_t kSlirpNet = 0x0A000200;  // host order
constexpr uint32_t kSlirpMask = 0xFFFFFF00;
constexpr uint32_t kSlirpHost = 0x0A000202;
constexpr uint32_t kSlirpDns = 0x0A000203;
constexpr uint32_t kSlirpFirstLease = 0x0A00020F;
constexpr uint32_t kSlirpBroadcast = 0x0A0002FF;
constexpr size_t kMinFrame = 60;  // without the CRC
// The module answers a UDP search with a broadcast to this port.
constexpr uint16_t kSearchReplyPort = 54321;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The bytes are widened before shifting: as a plain int, a first byte of 0x80 or more would
// overflow when shifted by 24.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

in_addr net_addr(uint32_t host_order) { return in_addr{htonl(host_order)}; }

std::string addr_text(in_addr a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// An address of slirp's network that the module may hold.
bool module_address_on_slirp(uint32_t ip) {
  return (ip & kSlirpMask) == kSlirpNet && ip != kSlirpNet && ip != kSlirpHost && ip != kSlirpDns &&
         ip != kSlirpBroadcast;
}

// The payload of an unfragmented UDP broadcast to the search reply port, or
// false when the frame is something else.
bool search_reply(const uint8_t* f, size_t len, const uint8_t** data, size_t* size) {
  // 14 bytes of Ethernet header and 20 of minimal IPv4 header; the fixed fields read before the
  // next length check lie within these 34 bytes.
  if (len < 14 + 20 || be16(f + 12) != 0x0800) return false;
  const uint8_t* ip = f + 14;
  size_t ihl = size_t(ip[0] & 15) * 4;
  uint32_t dst = be32(ip + 16);
  bool broadcast = dst == 0xFFFFFFFF || dst == kSlirpBroadcast;
  // 0x3FFF covers the more-fragments flag and the fragment offset, so a frame with just
  // don't-fragment (0x4000) set still counts as whole.
  if (ihl < 20 || ip[9] != 17 || !broadcast || (be16(ip + 6) & 0x3FFF) != 0) return false;
  // The IP length leaves out Ethernet padding, and the frame length caps a header that claims too
  // much: a 60-byte frame with total length 32 gives 32, not 46.
  size_t ip_len = std::min<size_t>(be16(ip + 2), len - 14);
  if (ip_len < ihl + 8) return false;
  const uint8_t* udp = ip + ihl;
  size_t udp_len = be16(udp + 4);
  // The UDP length must cover its own 8-byte header and end inside the IP packet. The payload
  // handed back points into the caller's frame and lives no longer than it.
  if (be16(udp + 2) != kSearchReplyPort || udp_len < 8 || udp_len > ip_len - ihl) return false;
  *data = udp + 8;
  *size = udp_len - 8;
  return true;
}

// Runs libslirp on the board's clock. Slirp reaches this object through callbacks_ with `this` as
// the opaque pointer, so the object must stay at its address while slirp_ exists. Rounds of
// service() drive the sockets; soon() asks for one without entering slirp on the spot.
class SlirpWire : public NetWire {
 public:
  SlirpWire(Board& board, const HostConfig& cfg)
      : NetWire(board), board_(board), image_(cfg.image), test_run_(cfg.test_run) {
    inet_pton(AF_INET, cfg.bind.c_str(), &bind_);
    offset_ = cfg.port_offset;
    SlirpConfig c{};
    // The version tells slirp which of the struct's later fields it may read; disable_dns below is
    // one of them.
    c.version = 4;
    c.restricted = 0;  // restricted mode drops every datagram the module sends; the filter guards instead
    c.in_enabled = true;
    c.vnetwork = net_addr(kSlirpNet);
    c.vnetmask = net_addr(kSlirpMask);
    c.vhost = net_addr(kSlirpHost);
    c.in6_enabled = false;
    c.vhostname = "gateway";
    c.vdhcp_start = net_addr(kSlirpFirstLease);
    c.vnameserver = net_addr(kSlirpDns);
    c.disable_dns = true;
    c.if_mtu = 1500;
    c.if_mru = 1500;
    // The buffer belongs to slirp and is valid just for this call; post() copies it. Returning the
    // full length reports the frame as taken.
    callbacks_.send_packet = [](const void* buf, size_t len, void* me) -> ssize_t {
      auto* w = static_cast<SlirpWire*>(me);
      w->post(static_cast<const uint8_t*>(buf), len);
      return ssize_t(len);
    };
    callbacks_.guest_error = [](const char* msg, void*) { std::fprintf(stderr, "slirp: %s\n", msg); };
    // Slirp lives in board time, the same clock timer_mod() schedules against, so its time-outs
    // keep step with the board.
    callbacks_.clock_get_ns = [](void* me) { return int64_t(static_cast<SlirpWire*>(me)->board_.now()); };
    callbacks_.timer_new = [](SlirpTimerCb cb, void* cb_opaque, void* me) -> void* {
      return static_cast<SlirpWire*>(me)->timer_new(cb, cb_opaque);
    };
    callbacks_.timer_free = [](void* t, void* me) { static_cast<SlirpWire*>(me)->timer_free(t); };
    callbacks_.timer_mod = [](void* t, int64_t expire_ms, void* me) {
      static_cast<SlirpWire*>(me)->timer_mod(t, expire_ms);
    };
    callbacks_.register_poll_fd = [](int, void* me) { static_cast<SlirpWire*>(me)->soon(); };
    callbacks_.unregister_poll_fd = [](int fd, void* me) { static_cast<SlirpWire*>(me)->forget(fd); };
    callbacks_.notify = [](void* me) { static_cast<SlirpWire*>(me)->soon(); };
    // The callbacks are filled in before this call because slirp may use them while it starts. The
    // first service() then sets up the watches and schedules the next round.
    slirp_ = slirp_new(&c, &callbacks_, this);
    if (slirp_) service();
  }

  ~SlirpWire() override {
    for (auto& [fd, h] : watches_) board_.unwatch_fd(h);
    if (service_event_) board_.cancel(service_event_);
    for (auto* t : timers_) {
      if (t->event) board_.cancel(t->event);
      delete t;
    }
    if (slirp_) slirp_cleanup(slirp_);
    if (relay_fd_ >= 0) ::close(relay_fd_);
  }

  bool ok() const { return slirp_ != nullptr; }

  void send_frame(const uint8_t* frame, size_t len) override {
    // Captured before the filter, so the capture file also shows frames that are dropped below.
    capture(frame, len);
    const uint8_t* reply = nullptr;
    size_t reply_len = 0;
    if (search_reply(frame, len, &reply, &reply_len)) {
      relay_search_reply(reply, reply_len);
      return;
    }
    if (!slirp_may_send(frame, len)) {
      if (!warned_) std::fprintf(stderr, "net: frames to destinations outside slirp's network are dropped\n");
      warned_ = true;
      return;
    }
    // The input may leave slirp with work for its sockets, so a round follows at the same board
    // time.
    slirp_input(slirp_, frame, int(len));
    soon();
  }

  // Forwards --bind at port + --port-offset (and, for UDP, the broadcast
  // address of --bind's interface, as the kit on host sockets listens) to
  // the module's port, and names the listener as the kit on host sockets does.
  void forward(bool udp, uint16_t port, uint32_t module_ip) override {
    uint32_t ip = ntohl(module_ip);
    if (ip != 0 && !module_address_on_slirp(ip)) say_unreachable(ip);
    if (!module_address_on_slirp(ip)) ip = kSlirpFirstLease;
    // The pair is recorded before the attempt, so a listener the module opens repeatedly is
    // forwarded and announced, or refused, once.
    if (!forwarded_.insert({udp, port}).second) return;
    // Kept as an int so that a sum past 65535 does not wrap: port 60000 with offset 10000 stays
    // 70000, which add_forward() refuses.
    int host_port = port + offset_;
    if (add_forward(udp, bind_, &host_port, ip, port)) {
      std::string where = addr_text(bind_) + ":" + std::to_string(host_port);
      in_addr broadcast{broadcast_of(bind_.s_addr)};
      // A socket bound to one address does not get its interface's broadcasts, so UDP needs a
      // second forward; INADDR_ANY receives them already. host_port may have moved in the first
      // call, and the second starts from the moved value, so both normally share one port.
      if (udp && bind_.s_addr != INADDR_ANY && add_forward(udp, broadcast, &host_port, ip, port))
        where += " and " + addr_text(broadcast) + ":" + std::to_string(host_port);
      announce_listener(udp, port, uint16_t(host_port), where);
    }
    soon();
  }

 private:
  // A host listener for the module's port; a port below 1024 that this user
  // may not bind moves up as on host sockets (*host_port tells where).
  bool add_forward(bool udp, in_addr host, int* host_port, uint32_t module_ip, uint16_t port) {
    // The range test runs first, so slirp is not handed a port that does not fit 16 bits. The
    // lambda reads *host_port anew on each call, which the retry relies on.
    auto add = [&] {
      return *host_port <= 65535 && slirp_add_hostfwd(slirp_, udp, host, *host_port, net_addr(module_ip), port) == 0;
    };
    if (add()) return true;
    // The test below 1024 also keeps an old errno from counting when the range test refused the
    // port without calling slirp.
    if (errno == EACCES && *host_port < 1024) {
      *host_port = unprivileged_port(uint16_t(*host_port));
      if (add()) return true;
    }
    std::fprintf(stderr, "net: cannot forward %s %s:%d to the module's port %u\n", udp ? "UDP" : "TCP",
                 addr_text(host).c_str(), *host_port, unsigned(port));
    return false;
  }

  void say_unreachable(uint32_t ip) {
    if (said_unreachable_) return;
    said_unreachable_ = true;
    std::fprintf(stderr,
                 "%s: the module's address %s is not on slirp's network 10.0.2.0/24, so nothing reaches it: start "
                 "it with \"-- /DHCP=1\" or give it an address in 10.0.2.0/24\n",
                 image_.c_str(), addr_text(net_addr(ip)).c_str());
  }

  // The module's answer to a UDP search goes where host tools listen for it
  // with the kit on host sockets: the broadcast address of --bind's
  // interface at the reply port + --port-offset.
  void relay_search_reply(const uint8_t* data, size_t len) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = broadcast_of(bind_.s_addr);
    int port = kSearchReplyPort + offset_;
    // A port offset above 11214 pushes 54321 past 65535, and the reply is then dropped. A test run
    // sends to loopback alone (127.x), so it puts nothing on a real network.
    if (port > 65535 || (test_run_ && (ntohl(to.sin_addr.s_addr) >> 24) != 127)) return;
    to.sin_port = htons(uint16_t(port));
    // The socket is opened at the first reply and kept; if that fails, the next reply tries again.
    // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
    if (relay_fd_ < 0) {
      relay_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      if (relay_fd_ >= 0) ::setsockopt(relay_fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    }
    if (relay_fd_ >= 0)
      ::sendto(relay_fd_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The handle slirp holds for a timer. It is owned by timers_, and an event of 0 means it is not
  // armed.
  struct Timer {
    SlirpTimerCb cb;
    void* opaque;
    Board::EventId event = 0;
  };

  void* timer_new(SlirpTimerCb cb, void* opaque) {
    auto* t = new Timer{cb, opaque};
    timers_.insert(t);
    return t;
  }
  void timer_free(void* p) {
    auto* t = static_cast<Timer*>(p);
    if (t->event) board_.cancel(t->event);
    timers_.erase(t);
    delete t;
  }
  void timer_mod(void* p, int64_t expire_ms) {
    auto* t = static_cast<Timer*>(p);
    // Setting an armed timer again replaces its expiry; two pending events would run the callback
    // twice.
    if (t->event) board_.cancel(t->event);
    // expire_ms is an absolute time on the board's clock. One already past fires now: 250 ms set
    // at 300 ms is scheduled for 300 ms.
    Time at = expire_ms > 0 ? Time(expire_ms) * kMs : 0;
    t->event = board_.schedule_host(std::max(at, board_.now()), [this, t] {
      // Cleared before the callback, which may arm the timer again through timer_mod(); a stale id
      // would then be cancelled and a later reset would lose the new event.
      t->event = 0;
      t->cb(t->opaque);
      soon();
    });
  }

  // Serves slirp's sockets shortly (calls from inside a round are covered by
  // that round).
  void soon() {
    // Leaves the round to an event instead of calling service(), because the caller may be inside
    // a slirp callback and slirp must not be entered again.
    if (in_service_) return;
    Time at = board_.now() + kSoon;
    // An earlier or equal round already covers this request; a later one, such as the idle round
    // up to a second away, is replaced.
    if (service_event_ && service_at_ <= at) return;
    if (service_event_) board_.cancel(service_event_);
    service_at_ = at;
    service_event_ = board_.schedule_host(service_at_, [this] {
      service_event_ = 0;
      service();
    });
  }

  // One round of slirp's poll: fill, poll without waiting, dispatch; then
  // the board watches the same descriptors, so an idle board still wakes
  // for them, and comes back after slirp's time-out.
  void service() {
    // An upper bound in milliseconds; slirp lowers it when it needs to be served sooner.
    uint32_t timeout = 1000;
    pfds_.clear();
    in_service_ = true;
    slirp_pollfds_fill(slirp_, &timeout, &SlirpWire::add_poll, this);
    int n = pfds_.empty() ? 0 : ::poll(pfds_.data(), nfds_t(pfds_.size()), 0);
    // The second argument tells slirp that poll() failed, so that it does not act on the sockets'
    // results.
    slirp_pollfds_poll(slirp_, n < 0, &SlirpWire::get_revents, this);
    in_service_ = false;
    watch(pfds_);
    if (!service_event_) {
      // A time-out of 0 is raised to 1 ms; otherwise rounds would follow one another without board
      // time moving on.
      service_at_ = board_.now() + std::max<Time>(timeout, 1) * kMs;
      service_event_ = board_.schedule_host(service_at_, [this] {
        service_event_ = 0;
        service();
      });
    }
  }

  // The board's interest set follows slirp's poll set; only changes reach it.
  void watch(const std::vector<pollfd>& fds) {
    std::map<int, short> want;
    // A descriptor listed twice gets the union of its events, as watches_ keeps one watch per
    // descriptor.
    for (const pollfd& p : fds) want[p.fd] |= p.events;
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (want.count(it->first)) {
        ++it;
        continue;
      }
      board_.unwatch_fd(it->second);
      it = watches_.erase(it);
    }
    for (auto& [fd, events] : want) {
      auto it = watches_.find(fd);
      // The watch is just a wake-up: its events are ignored, and service() polls the descriptors
      // afresh.
      if (it == watches_.end())
        watches_[fd] = board_.watch_fd(fd, events, [this](short) { soon(); });
      else
        board_.set_fd_events(it->second, events);
    }
  }

  // slirp closes a socket: its number may come back for another one.
  void forget(int fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    board_.unwatch_fd(it->second);
    watches_.erase(it);
  }

  static int add_poll(int fd, int events, void* me) {
    auto* w = static_cast<SlirpWire*>(me);
    // POLLERR and POLLHUP are not translated here because poll() reports them unasked.
    short ev = 0;
    if (events & SLIRP_POLL_IN) ev |= POLLIN;
    if (events & SLIRP_POLL_OUT) ev |= POLLOUT;
    if (events & SLIRP_POLL_PRI) ev |= POLLPRI;
    w->pfds_.push_back({fd, ev, 0});
    // Slirp keeps this index and passes it to get_revents() in the same round, so pfds_ must not
    // be reordered in between.
    return int(w->pfds_.size() - 1);
  }

  static int get_revents(int idx, void* me) {
    auto* w = static_cast<SlirpWire*>(me);
    if (idx < 0 || size_t(idx) >= w->pfds_.size()) return 0;
    short r = w->pfds_[size_t(idx)].revents;
    int ev = 0;
    if (r & POLLIN) ev |= SLIRP_POLL_IN;
    if (r & POLLOUT) ev |= SLIRP_POLL_OUT;
    if (r & POLLPRI) ev |= SLIRP_POLL_PRI;
    if (r & POLLERR) ev |= SLIRP_POLL_ERR;
    if (r & POLLHUP) ev |= SLIRP_POLL_HUP;
    return ev;
  }

  Board& board_;
  std::string image_;
  bool test_run_ = false;
  int relay_fd_ = -1;
  bool said_unreachable_ = false;
  // Slirp keeps a pointer to this table, so it has to live as long as slirp_.
  SlirpCb callbacks_{};
  Slirp* slirp_ = nullptr;
  in_addr bind_{};
  int offset_ = 0;
  std::vector<pollfd> pfds_;
  std::map<int, int> watches_;  // fd -> board watch
  std::set<Timer*> timers_;
  std::set<std::pair<bool, uint16_t>> forwarded_;
  Board::EventId service_event_ = 0;
  Time service_at_ = 0;
  // True while slirp's fill and poll calls run; soon() then does nothing.
  bool in_service_ = false;
  bool warned_ = false;
  static constexpr Time kSoon = 0;
};

// A connection through libvdeplug. When opening fails, conn_ stays null, no watch is set and ok()
// is false.
class VdeWire : public NetWire {
 public:
  VdeWire(Board& board, const std::string& url) : NetWire(board), board_(board) {
    // vde_open() gets a writable, null-terminated copy, since the URL itself is const.
    std::vector<char> u(url.begin(), url.end());
    u.push_back(0);
    char descr[] = "gw";
    conn_ = vde_open(u.data(), descr, nullptr);
    if (!conn_) return;
    watch_ = board_.watch_fd(vde_datafd(conn_), POLLIN, [this](short) { receive(); });
  }
  ~VdeWire() override {
    if (watch_) board_.unwatch_fd(watch_);
    if (conn_) vde_close(conn_);
  }
  bool ok() const { return conn_ != nullptr; }

  void send_frame(const uint8_t* frame, size_t len) override {
    capture(frame, len);
    vde_send(conn_, frame, len, 0);
  }

 private:
  void receive() {
    uint8_t buf[2048];
    // At most 64 frames are taken per wake, so a busy wire cannot hold up the board.
    for (int i = 0; i < 64; ++i) {
      // Checked before each receive, because vde_recv() may block when no frame is waiting.
      pollfd p{vde_datafd(conn_), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
      ssize_t n = vde_recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return;
      post(buf, size_t(n));
    }
  }
  Board& board_;
  VDECONN* conn_ = nullptr;
  int watch_ = 0;
};

// A TAP device opened directly: the same device libvdeplug's tap plugin
// opens, without its plugin loader (which the sanitizer runtime refuses).
class TapWire : public NetWire {
 public:
  TapWire(Board& board, const std::string& name) : NetWire(board), board_(board) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    ifreq req{};
    // IFF_NO_PI leaves out the packet information prefix, so reads and writes start at the
    // Ethernet header.
    req.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name.c_str());
    if (::ioctl(fd_, TUNSETIFF, &req) < 0) {
      // close() may change errno, which make_net_wire() still needs for its message.
      int err = errno;
      ::close(fd_);
      fd_ = -1;
      errno = err;
      return;
    }
    watch_ = board_.watch_fd(fd_, POLLIN, [this](short) { receive(); });
  }
  ~TapWire() override {
    if (watch_) board_.unwatch_fd(watch_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void send_frame(const uint8_t* frame, size_t len) override {
    capture(frame, len);
    if (::write(fd_, frame, len) < 0) return;  // a full device queue drops the frame, as a busy segment would
  }

 private:
  void receive() {
    uint8_t buf[2048];
    for (int i = 0; i < 64; ++i) {
      // One read returns one frame. The descriptor is non-blocking, so an empty queue ends the
      // loop without a poll() first.
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      post(buf, size_t(n));
    }
  }
  Board& board_;
  int fd_ = -1;
  int watch_ = 0;
};

}  // namespace

NetWire::NetWire(Board& board) : board_(board) {
  const std::string& path = host_config().pcap;
  if (path.empty()) return;
  capture_ = std::fopen(path.c_str(), "wb");
  if (!capture_) {
    // The wire works on without a capture; capture() returns at once when capture_ is null.
    std::fprintf(stderr, "net: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  // pcap: version 2.4, microseconds, Ethernet.
  const uint32_t head[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
  // The words are written in host byte order, which readers recognise from the first one. On a
  // little-endian host 0x00040002 comes out as major 2, then minor 4.
  std::fwrite(head, sizeof head, 1, capture_);
  std::fflush(capture_);
}

NetWire::~NetWire() {
  // The pending event would call into a destroyed object; frames still in inbox_ are dropped with
  // it.
  if (event_) board_.cancel(event_);
  if (capture_) std::fclose(capture_);
}

void NetWire::capture(const uint8_t* frame, size_t len) {
  if (!capture_) return;
  Time t = board_.now();
  // Seconds and microseconds of board time: 2.5 s becomes 2 and 500000. The stored and original
  // lengths are equal because frames are kept whole.
  const uint32_t rec[4] = {uint32_t(t / kSec), uint32_t(t % kSec / kUs), uint32_t(len), uint32_t(len)};
  std::fwrite(rec, sizeof rec, 1, capture_);
  std::fwrite(frame, len, 1, capture_);
  std::fflush(capture_);
}

void NetWire::post(const uint8_t* frame, size_t len) {
  // On a real segment a frame has at least 60 bytes; slirp and TAP devices
  // leave short ones unpadded.
  std::vector<uint8_t> f(frame, frame + len);
  // A 42-byte ARP reply grows to 60 with zeros. The capture comes after this and shows what the
  // module receives.
  if (f.size() < kMinFrame) f.resize(kMinFrame, 0);
  capture(f.data(), f.size());
  inbox_.push_back(std::move(f));
  // One event delivers the whole inbox, so frames posted before it runs need no event of their
  // own.
  if (event_) return;
  event_ = board_.schedule_in(0, [this] {
    event_ = 0;
    std::vector<std::vector<uint8_t>> frames;
    // The module may send while a frame is delivered, and that may post new frames. With event_
    // cleared and the inbox swapped out first, they go to a fresh inbox and event and leave the
    // vector being walked alone.
    frames.swap(inbox_);
    for (auto& f : frames) deliver(f.data(), f.size());
  });
}

bool slirp_may_send(const uint8_t* f, size_t len) {
  if (len < 14) return false;
  uint16_t type = be16(f + 12);
  if (type == 0x0806) return true;  // ARP
  if (type != 0x0800 || len < 14 + 20) return false;
  const uint8_t* ip = f + 14;
  uint32_t dst = be32(ip + 16);
  if ((dst & kSlirpMask) == kSlirpNet) return dst != kSlirpDns;
  if (dst != 0xFFFFFFFF || ip[9] != 17) return false;
  size_t ihl = size_t(ip[0] & 15) * 4;
  // Four bytes of UDP header are enough to read the destination port. A DHCP discover to port 67
  // passes; a broadcast to port 137 does not.
  return len >= 14 + ihl + 4 && be16(ip + ihl + 2) == 67;  // DHCP to slirp's server
}

std::string check_net_option(const std::string& value) {
  if (value == "host" || value == "slirp") return "";
  // The size test refuses a bare "vde:" with no URL after it.
  if (value.rfind("vde:", 0) == 0 && value.size() > 4) return "";
  return "--net takes host, slirp or vde:URL, not '" + value + "'";
}

std::unique_ptr<NetWire> make_net_wire(Board& board, const HostConfig& cfg, std::string* error) {
  if (cfg.net == "slirp") {
    auto w = std::make_unique<SlirpWire>(board, cfg);
    if (w->ok()) return w;
    *error = "cannot start the slirp network";
  } else if (cfg.net.rfind("vde:tap://", 0) == 0) {
    auto w = std::make_unique<TapWire>(board, cfg.net.substr(10));
    if (w->ok()) return w;
    *error = "cannot open the TAP device " + cfg.net.substr(10) + ": " + std::strerror(errno);
  } else if (cfg.net.rfind("vde:", 0) == 0) {
    auto w = std::make_unique<VdeWire>(board, cfg.net.substr(4));
    if (w->ok()) return w;
    *error = "cannot open the VDE wire " + cfg.net.substr(4) + ": " + std::strerror(errno);
  }
  // "host" also ends here with *error untouched, so *error is what tells a failure from having no
  // wire.
  return nullptr;
}

}  // namespace vb
