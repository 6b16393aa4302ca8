// The kit on frames: liblwip's raw API in the firmware's one thread. No
// tcpip thread is started; the stack's clock is the board clock; its calls
// back into the program (tcpip_try_callback and the core-locking hooks) are
// defined here. The socket layer keeps its own limits (32 numbers, the
// listen backlog, receive queues bounded by the TCP window and a datagram
// count), since every lwIP pool comes from malloc in this build.
//
// Never include <netinet/tcp.h> here: its TCP_MSS differs from the one the
// library was built with.
// lwipopts.h declares the core-locking hooks without C linkage of its own.
extern "C" {
#include "lwip/etharp.h"
#include "lwip/icmp.h"
#include "lwip/inet_chksum.h"
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/ip4_frag.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/icmp.h"
#include "lwip/raw.h"
#include "lwip/sys.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "netif/ethernet.h"
}
// lwIP's byte-order macros go; the kit's functions are meant below.
#undef htons
#undef htonl
#undef ntohs
#undef ntohl

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/cpu.h"
#include "platform/host/config.h"
#include "platform/host/listeners.h"
#include "platform/kit/engine.h"
#include "platform/kit/frames.h"
#include "platform/rom.h"

// What this engine relies on in the installed build.
static_assert(LWIP_VERSION_MAJOR == 2 && LWIP_VERSION_MINOR == 1, "liblwip 2.1 expected");
static_assert(LWIP_RAW && LWIP_UDP && LWIP_TCP && LWIP_ICMP && LWIP_ARP, "liblwip without raw, UDP, TCP or ARP");
static_assert(MEMP_MEM_MALLOC && MEM_LIBC_MALLOC, "the socket limits assume pools from malloc");
static_assert(TCP_MSS == 1460, "liblwip built with another TCP_MSS");
static_assert(LWIP_NETIF_TX_SINGLE_PBUF, "frames are sent from one pbuf");

// --- the library's calls back into the program ---------------------------------

namespace {
struct Deferred {
  tcpip_callback_fn fn;
  void* ctx;
};
std::deque<Deferred> g_deferred;
}  // namespace

extern "C" {
u32_t sys_now(void) { return vb::Board::exists() ? u32_t(vb::Board::get().now() / vb::kMs) : 0; }
void sys_check_core_locking(void) {}
void sys_lock_tcpip_core(void) {}
void sys_unlock_tcpip_core(void) {}
void sys_mark_tcpip_thread(void) {}
sys_prot_t sys_arch_protect(void) { return 0; }
void sys_arch_unprotect(sys_prot_t) {}
// Without a tcpip thread, calls the library posts (the loopback of frames to
// the interface's own address) run from the kit's next service step.
err_t tcpip_try_callback(tcpip_callback_fn fn, void* ctx) {
  if (g_deferred.size() >= 256) return ERR_MEM;
  g_deferred.push_back({fn, ctx});
  return ERR_OK;
}
err_t tcpip_callback(tcpip_callback_fn fn, void* ctx) { return tcpip_try_callback(fn, ctx); }
}

namespace kit::frames {

namespace {

constexpr size_t kDatagramQueue = 32;  // datagrams held per socket

// A connection's receive window is what the kit buffers, not the library's
// 64 KiB: a window's frames fit the controller's receive memory and the
// driver's receive ring together, and the driver's interrupt copies them in
// about 2 ms, so a peer's first flight cannot hold the main loop for longer
// than a serial port's input ring lasts at 921600 baud. It lies above the
// library's threshold for an explicit window update, so a window the
// firmware's reads open again is announced at once.
static_assert(kReceiveWindow == 6 * TCP_MSS, "six full segments");
static_assert(kReceiveWindow > TCP_WND_UPDATE_THRESHOLD && kReceiveWindow <= TCP_WND, "receive window out of range");

constexpr int kMaxBacklog = 32;
constexpr int kProtoIcmp = 5;  // the kit's protocol number of ICMP sockets

struct Datagram {
  uint32_t addr;  // network order
  uint16_t port;  // host order
  std::string data;
};

// One TCP connection; it exists before accept hands it a socket number.
struct Conn {
  tcp_pcb* pcb = nullptr;
  std::string rx;  // received, not yet read; the window is opened as it is read
  bool fin = false;
  bool connected = false;
  int error = 0;  // kit error number once the connection failed
  int sock = -1;
};

enum class Kind { Free, Stream, Dgram, Icmp };

struct Sock {
  Kind kind = Kind::Free;
  tcp_pcb* listener = nullptr;
  Conn* conn = nullptr;
  udp_pcb* udp = nullptr;
  raw_pcb* raw = nullptr;
  bool connecting = false;
  bool nonblocking = false;
  bool broadcast = false;
  uint32_t recv_timeout_ms = 0;  // 0: kRecvTimeoutMs
  int backlog = 1;
  uint16_t port = 0;  // bound local port
  std::deque<Conn*> pending;
  std::deque<Datagram> dgrams;
};

Sock g_socks[kSockets];
netif g_netif;
bool g_netif_added = false;
bool g_lwip_ready = false;
Transmit g_transmit;
ListenHook g_listen_hook;

void announce(bool udp, uint16_t port) {
  if (g_listen_hook && port) g_listen_hook(udp, port, g_netif_added ? netif_ip4_addr(&g_netif)->addr : 0);
}

void ensure_lwip() {
  if (g_lwip_ready) return;
  lwip_init();
  g_lwip_ready = true;
}

bool valid(int s) { return s >= 0 && s < kSockets && g_socks[s].kind != Kind::Free; }

Sock* lookup(int s) {
  tick();
  service();
  if (!valid(s)) {
    kit_errno = NE_BADSOCK;
    return nullptr;
  }
  return &g_socks[s];
}

int lowest_free() {
  for (int s = 0; s < kSockets; ++s)
    if (g_socks[s].kind == Kind::Free) return s;
  return -1;
}

ip_addr_t to_ip(uint32_t net_order) {
  ip_addr_t a;
  IP_ADDR4(&a, 0, 0, 0, 0);
  ip_2_ip4(&a)->addr = net_order;
  return a;
}

bool unaddressed() { return !g_netif_added || ip4_addr_isany_val(*netif_ip4_addr(&g_netif)); }

// --- TCP callbacks ------------------------------------------------------------------

void detach(Conn* c) {
  if (!c->pcb) return;
  tcp_arg(c->pcb, nullptr);
  tcp_recv(c->pcb, nullptr);
  tcp_err(c->pcb, nullptr);
  tcp_sent(c->pcb, nullptr);
  c->pcb = nullptr;
}

// Closes a connection's pcb gracefully (abortively when that fails).
void close_conn(Conn* c, bool abortive) {
  if (!c) return;
  tcp_pcb* pcb = c->pcb;
  detach(c);
  if (pcb) {
    if (abortive || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  }
  delete c;
}

err_t on_recv(void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* c = static_cast<Conn*>(arg);
  if (!c) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  if (!p) {
    c->fin = true;
    return ERR_OK;
  }
  size_t at = c->rx.size();
  c->rx.resize(at + p->tot_len);
  pbuf_copy_partial(p, c->rx.data() + at, p->tot_len, 0);
  pbuf_free(p);
  return ERR_OK;
}

void on_error(void* arg, err_t err) {
  auto* c = static_cast<Conn*>(arg);
  if (!c) return;
  c->pcb = nullptr;  // freed by the library
  bool was_connecting = !c->connected;
  c->error = err == ERR_RST ? NE_BADSOCK : (was_connecting ? NE_TIMEDOUT : NE_BADSOCK);
  if (c->sock < 0) {
    // Not yet accepted: drop it from its listener's queue.
    for (auto& k : g_socks) {
      auto it = std::find(k.pending.begin(), k.pending.end(), c);
      if (it != k.pending.end()) {
        k.pending.erase(it);
        delete c;
        return;
      }
    }
  }
}

// From the handshake on, the connection offers the kit's window; the
// library's own is larger (its SYN says so too: see limit_syn_window).
void limit_window(tcp_pcb* pcb) {
  pcb->rcv_wnd = pcb->rcv_ann_wnd = kReceiveWindow;
  pcb->rcv_ann_right_edge = pcb->rcv_nxt + kReceiveWindow;
}

err_t on_connected(void* arg, tcp_pcb* pcb, err_t) {
  limit_window(pcb);
  if (auto* c = static_cast<Conn*>(arg)) c->connected = true;
  return ERR_OK;
}

Conn* adopt_pcb(tcp_pcb* pcb) {
  auto* c = new Conn;
  c->pcb = pcb;
  tcp_arg(pcb, c);
  tcp_recv(pcb, on_recv);
  tcp_err(pcb, on_error);
  tcp_nagle_disable(pcb);
  return c;
}

err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* k = static_cast<Sock*>(arg);
  if (err != ERR_OK || !pcb) return ERR_VAL;
  if (!k || int(k->pending.size()) >= k->backlog) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  limit_window(pcb);
  Conn* c = adopt_pcb(pcb);
  c->connected = true;
  k->pending.push_back(c);
  return ERR_OK;
}

// --- UDP and ICMP callbacks ---------------------------------------------------------

void queue_datagram(Sock& k, uint32_t addr, uint16_t port, const pbuf* p, uint16_t skip) {
  if (k.dgrams.size() >= kDatagramQueue || p->tot_len < skip) return;
  Datagram d{addr, port, std::string(p->tot_len - skip, '\0')};
  pbuf_copy_partial(p, d.data.data(), uint16_t(d.data.size()), skip);
  k.dgrams.push_back(std::move(d));
}

void on_udp(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* k = static_cast<Sock*>(arg);
  if (k && addr) queue_datagram(*k, ip_2_ip4(addr)->addr, port, p, 0);
  pbuf_free(p);
}

// The ICMP socket takes every message from its peer, echo requests too: its
// owner answers them.
u8_t on_icmp(void* arg, raw_pcb*, pbuf* p, const ip_addr_t* addr) {
  auto* k = static_cast<Sock*>(arg);
  if (!k || p->len < 20) return 0;
  uint16_t ihl = uint16_t((static_cast<const uint8_t*>(p->payload)[0] & 15) * 4);
  queue_datagram(*k, ip_2_ip4(addr)->addr, 0, p, ihl);
  pbuf_free(p);
  return 1;
}

// --- frames ----------------------------------------------------------------------------

// A frame to the driver's write entry in a buffer of the program's pool.
bool driver_transmit(const uint8_t* frame, size_t len) {
  const ProtocolTable* drv = nets[0].driver;
  if (!drv || !drv->write || len > size_t(kMsgMaxFrame)) return false;
  NetMessage* m = Ngetbuf();
  if (!m) return false;
  std::memcpy(m->frame, frame, len);
  m->mlen = uint16_t(kMsgHead + len);
  m->netno = 0;
  m->conno = 0;
  m->tag = kTagRelease;
  int r = drv->write(0, m);
  if (r != 0) Nrelbuf(m);  // sent at once or refused: the buffer is the kit's again
  return r >= 0;
}

constexpr uint16_t kEtherArp = 0x0806, kEtherIp = 0x0800;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put_be16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }

// A SYN's window is never scaled and comes from the library's defaults:
// it offers the kit's window instead, the checksum mended to match.
void limit_syn_window(std::vector<uint8_t>& f) {
  if (f.size() < 14 + 20 || be16(f.data() + 12) != kEtherIp || f[23] != 6 || (be16(f.data() + 20) & 0x3FFF)) return;
  size_t ihl = size_t(f[14] & 15) * 4;
  if (ihl < 20 || f.size() < 14 + ihl + 20) return;
  uint8_t* tcp = f.data() + 14 + ihl;
  uint16_t was = be16(tcp + 14);
  if (!(tcp[13] & 0x02) || was <= kReceiveWindow) return;
  put_be16(tcp + 14, kReceiveWindow);
  uint32_t sum = uint32_t(uint16_t(~be16(tcp + 16))) + uint16_t(~was) + kReceiveWindow;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  put_be16(tcp + 16, uint16_t(~sum));
}

// The stack's frames wait here until the library has returned: the driver's
// I/O may end in a board reset or a stop, which must not unwind through it.
constexpr size_t kOutbox = 64;
std::deque<std::vector<uint8_t>> g_outbox;

void flush_outbox() {
  while (!g_outbox.empty()) {
    std::vector<uint8_t> f = std::move(g_outbox.front());
    g_outbox.pop_front();
    limit_syn_window(f);
    if (g_transmit)
      g_transmit(f.data(), f.size());
    else
      driver_transmit(f.data(), f.size());
  }
}

err_t link_output(netif*, pbuf* p) {
  uint8_t frame[1536];
  if (p->tot_len > sizeof frame) return ERR_IF;
  const uint8_t* data = static_cast<const uint8_t*>(p->payload);
  if (p->next) {
    pbuf_copy_partial(p, frame, p->tot_len, 0);
    data = frame;
  }
  if (g_outbox.size() >= kOutbox) return ERR_MEM;
  g_outbox.emplace_back(data, data + p->tot_len);
  return ERR_OK;
}

uint8_t g_mac[6];

// --- address resolution on the host table ----------------------------------------------
// The interface resolves addresses in netconf, as the kit does on the host
// table, so NetTask's upkeep governs it: a learned row is forgotten after
// ARP_timeout, a frame waiting for its row's address is given up after
// 2000 ms. The library's own ARP table stays empty.

constexpr int kFirstLearnedRow = 2;

bool is_local(const NetConfEntry& e) { return e.flags & kConfLocal; }

NetConfEntry* find_row(uint32_t ip) {
  for (NetConfEntry& e : netconf)
    if (e.valid && e.netno == 0 && !is_local(e) && std::memcmp(e.ip, &ip, 4) == 0) return &e;
  return nullptr;
}

// A row for an address learned from the network: a free one, else the
// learned row resolved longest ago that holds no waiting frame.
NetConfEntry* new_row(uint32_t ip) {
  NetConfEntry* pick = nullptr;
  uint32_t now = GetTimeTicks();
  for (int i = kFirstLearnedRow; i < kNetConfRows; ++i) {
    NetConfEntry& e = netconf[i];
    if (!e.valid) {
      pick = &e;
      break;
    }
    if ((e.flags & 0x01) || is_local(e) || e.pending) continue;
    if (!pick || now - e.tstamp > now - pick->tstamp) pick = &e;
  }
  if (!pick) return nullptr;
  if (pick->pending) Nrelbuf(pick->pending);
  *pick = NetConfEntry{};
  std::memcpy(pick->ip, &ip, 4);
  std::memcpy(pick->mask, netif_ip4_netmask(&g_netif), 4);
  pick->valid = kConfValid;
  pick->tstamp = now;
  return pick;
}

void send_arp(uint16_t op, const uint8_t* dst_mac, const uint8_t* target_mac, uint32_t target_ip) {
  uint8_t f[42] = {};
  std::memcpy(f, dst_mac, 6);
  std::memcpy(f + 6, g_mac, 6);
  const uint8_t head[10] = {kEtherArp >> 8, kEtherArp & 0xFF, 0, 1, kEtherIp >> 8, 0, 6, 4, 0, uint8_t(op)};
  std::memcpy(f + 12, head, sizeof head);
  std::memcpy(f + 22, g_mac, 6);
  std::memcpy(f + 28, &netif_ip4_addr(&g_netif)->addr, 4);
  std::memcpy(f + 32, target_mac, 6);
  std::memcpy(f + 38, &target_ip, 4);
  g_outbox.emplace_back(f, f + sizeof f);
}

const uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kNoMac[6] = {};

void send_frame(const uint8_t* dst_mac, pbuf* p) {
  ethernet_output(&g_netif, p, reinterpret_cast<const eth_addr*>(g_mac), reinterpret_cast<const eth_addr*>(dst_mac),
                  kEtherIp);
}

// The row's address is known: its waiting frame leaves.
void resolved(NetConfEntry& e, const uint8_t* mac) {
  std::memcpy(e.eth, mac, 6);
  e.arp_state = 1;
  e.tstamp = GetTimeTicks();
  NetMessage* m = e.pending;
  if (!m) return;
  e.pending = nullptr;
  std::memcpy(m->frame, mac, 6);
  g_outbox.emplace_back(m->frame, m->frame + (m->mlen - kMsgHead));
  Nrelbuf(m);
}

// An IPv4 datagram for `hop` waits in its row (one frame per row) while
// its address is asked for.
err_t wait_for_address(uint32_t hop, pbuf* p) {
  NetConfEntry* e = find_row(hop);
  if (!e) e = new_row(hop);
  if (!e) return ERR_MEM;
  send_arp(1, kBroadcastMac, kNoMac, hop);
  if (e->pending || 14 + p->tot_len > kMsgMaxFrame) return ERR_MEM;
  NetMessage* m = Ngetbuf();
  if (!m) return ERR_MEM;
  std::memcpy(m->frame + 6, g_mac, 6);
  m->frame[12] = kEtherIp >> 8;
  m->frame[13] = kEtherIp & 0xFF;
  pbuf_copy_partial(p, m->frame + 14, p->tot_len, 0);
  m->mlen = uint16_t(kMsgHead + 14 + p->tot_len);
  m->netno = 0;
  m->tstamp = GetTimeTicks();
  e->pending = m;
  e->pending_mark = 0;
  return ERR_OK;
}

err_t resolve_and_send(netif* n, pbuf* p, const ip4_addr_t* to) {
  if (ip4_addr_isbroadcast(to, n)) {
    send_frame(kBroadcastMac, p);
    return ERR_OK;
  }
  if (ip4_addr_ismulticast(to)) {
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&to->addr);
    const uint8_t mac[6] = {0x01, 0x00, 0x5E, uint8_t(a[1] & 0x7F), a[2], a[3]};
    send_frame(mac, p);
    return ERR_OK;
  }
  uint32_t hop = to->addr;
  if (!ip4_addr_netcmp(to, netif_ip4_addr(n), netif_ip4_netmask(n))) {
    if (ip4_addr_isany_val(*netif_ip4_gw(n))) return ERR_RTE;
    hop = netif_ip4_gw(n)->addr;
  }
  NetConfEntry* e = find_row(hop);
  if (!e || e->arp_state != 1) return wait_for_address(hop, p);
  send_frame(e->eth, p);
  return ERR_OK;
}

// ARP frames are the engine's: a row that holds the sender's address learns
// its Ethernet address, a request for the interface's address makes a row
// and is answered.
void take_arp(const uint8_t* f, size_t len) {
  if (len < 42) return;
  const uint8_t* a = f + 14;
  if (be16(a) != 1 || be16(a + 2) != kEtherIp || a[4] != 6 || a[5] != 4) return;
  uint32_t own = netif_ip4_addr(&g_netif)->addr, sender, target;
  std::memcpy(&sender, a + 14, 4);
  std::memcpy(&target, a + 24, 4);
  if (!own || !sender || sender == own) return;
  bool for_us = target == own;
  NetConfEntry* e = find_row(sender);
  if (!e && for_us) e = new_row(sender);
  if (e) resolved(*e, a + 8);
  if (for_us && be16(a + 6) == 1) send_arp(2, a + 8, a + 8, sender);
}

// --- reassembly ------------------------------------------------------------------------
// Fragments are put together here, not by the library, whose time limit is
// fixed when it is built: a datagram still incomplete after the link
// module's 60 s is dropped, with an ICMP time exceeded (code 0) to its sender
// when its first 40 bytes had arrived.

constexpr uint32_t kReassemblyLimitMs = 60000;
constexpr size_t kReassemblies = 8;  // datagrams put together at once
constexpr size_t kIcmpQuote = 40;    // bytes of the datagram an ICMP report needs

struct Reassembly {
  uint32_t src, dst;
  uint16_t id;
  uint8_t proto;
  uint32_t since;
  std::vector<uint8_t> head;  // the first fragment's Ethernet and IPv4 headers
  std::vector<uint8_t> data;  // the payload so far, by offset
  std::vector<bool> have;
  size_t total = 0;  // the payload's length, once the last fragment came
};
std::deque<Reassembly> g_reassembly;  // oldest first

bool arrived(const Reassembly& r, size_t n) {
  return r.have.size() >= n && std::all_of(r.have.begin(), r.have.begin() + long(n), [](bool b) { return b; });
}

void to_stack(const uint8_t* frame, size_t len) {
  // Pool pbufs are sized for another TCP_MSS in this build: RAM pbufs only.
  pbuf* p = pbuf_alloc(PBUF_RAW, uint16_t(len), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, frame, uint16_t(len));
  if (g_netif.input(p, &g_netif) != ERR_OK) pbuf_free(p);
}

// The whole datagram goes to the stack as one frame.
void deliver(const Reassembly& r) {
  std::vector<uint8_t> f = r.head;
  size_t ihl = f.size() - 14;
  uint8_t* ip = f.data() + 14;
  size_t total = ihl + r.total;
  ip[2] = uint8_t(total >> 8), ip[3] = uint8_t(total);
  ip[6] = ip[7] = 0;
  ip[10] = ip[11] = 0;
  uint16_t sum = inet_chksum(ip, uint16_t(ihl));
  std::memcpy(ip + 10, &sum, 2);
  f.insert(f.end(), r.data.begin(), r.data.begin() + long(r.total));
  to_stack(f.data(), f.size());
}

// An IPv4 fragment: false when the frame is none. A datagram whose last
// fragment came goes to the stack whole.
bool take_fragment(const uint8_t* f, size_t len) {
  if (len < 34 || be16(f + 12) != kEtherIp || !(be16(f + 20) & 0x3FFF)) return false;
  const uint8_t* ip = f + 14;
  size_t ihl = size_t(ip[0] & 15) * 4, total = be16(ip + 2);
  uint16_t field = be16(ip + 6);
  size_t offset = size_t(field & 0x1FFF) * 8, n = total - ihl;
  if ((ip[0] >> 4) != 4 || ihl < 20 || total < ihl || 14 + total > len || 14 + ihl + offset + n > 0xFFFF) return true;
  uint32_t src, dst;
  std::memcpy(&src, ip + 12, 4);
  std::memcpy(&dst, ip + 16, 4);
  uint16_t id = be16(ip + 4);
  auto r = std::find_if(g_reassembly.begin(), g_reassembly.end(), [&](const Reassembly& x) {
    return x.src == src && x.dst == dst && x.id == id && x.proto == ip[9];
  });
  if (r == g_reassembly.end()) {
    if (g_reassembly.size() >= kReassemblies) g_reassembly.pop_front();
    g_reassembly.push_back(Reassembly{src, dst, id, ip[9], GetTimeTicks(), {}, {}, {}, 0});
    r = g_reassembly.end() - 1;
  }
  if (r->data.size() < offset + n) {
    r->data.resize(offset + n);
    r->have.resize(offset + n);
  }
  std::copy(ip + ihl, ip + total, r->data.begin() + long(offset));
  std::fill(r->have.begin() + long(offset), r->have.begin() + long(offset + n), true);
  if (offset == 0) r->head.assign(f, f + 14 + ihl);
  if (!(field & 0x2000)) r->total = offset + n;
  if (r->total && !r->head.empty() && arrived(*r, r->total)) {
    Reassembly whole = std::move(*r);
    g_reassembly.erase(r);
    deliver(whole);
  }
  return true;
}

// The oldest datagram past the limit is dropped; one per service step.
void give_up_reassembly() {
  if (g_reassembly.empty() || GetTimeTicks() - g_reassembly.front().since <= kReassemblyLimitMs) return;
  Reassembly r = std::move(g_reassembly.front());
  g_reassembly.pop_front();
  if (r.head.empty() || !arrived(r, kIcmpQuote - (r.head.size() - 14))) return;
  size_t ihl = r.head.size() - 14;
  pbuf* p = pbuf_alloc(PBUF_IP, uint16_t(kIcmpQuote), PBUF_RAM);
  if (!p) return;
  auto* q = static_cast<uint8_t*>(p->payload);
  std::memcpy(q, r.head.data() + 14, ihl);
  std::copy(r.data.begin(), r.data.begin() + long(kIcmpQuote - ihl), q + ihl);
  icmp_time_exceeded(p, ICMP_TE_TTL);
  pbuf_free(p);
}

err_t netif_setup(netif* n) {
  n->name[0] = 'e';
  n->name[1] = '0';
  n->output = resolve_and_send;
  n->linkoutput = link_output;
  n->mtu = 1500;
  n->hwaddr_len = 6;
  std::memcpy(n->hwaddr, g_mac, 6);
  n->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET;
  return ERR_OK;
}

// While the interface has no address the library drops every IPv4 datagram;
// the DHCP client's replies (UDP to port 68) go straight to the socket bound
// there. True when the frame was taken.
bool take_dhcp_reply(const uint8_t* f, size_t len) {
  if (len < 14 + 20 + 8 || be16(f + 12) != 0x0800) return false;
  const uint8_t* ip = f + 14;
  size_t ihl = size_t(ip[0] & 15) * 4;
  size_t total = be16(ip + 2);
  if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != 17 || total < ihl + 8 || 14 + total > len) return false;
  if (be16(ip + 6) & 0x3FFF) return false;  // a fragment
  const uint8_t* udp = ip + ihl;
  size_t ulen = be16(udp + 4);
  if (be16(udp + 2) != kDhcpClientPort || ulen < 8 || ihl + ulen > total) return false;
  for (auto& k : g_socks) {
    if (k.kind != Kind::Dgram || k.port != kDhcpClientPort) continue;
    if (k.dgrams.size() < kDatagramQueue) {
      uint32_t src;
      std::memcpy(&src, ip + 12, 4);
      k.dgrams.push_back({src, be16(udp), std::string(reinterpret_cast<const char*>(udp + 8), ulen - 8)});
    }
    return true;
  }
  return false;
}

// Sends a datagram from the unaddressed interface (source 0.0.0.0).
err_t send_unaddressed(udp_pcb* pcb, pbuf* p, const ip_addr_t* to, uint16_t port) {
  if (!g_netif_added) return ERR_RTE;
  return udp_sendto_if(pcb, p, to, port, &g_netif);
}

// --- socket helpers --------------------------------------------------------------------

void release(int s) {
  Sock& k = g_socks[s];
  if (k.kind == Kind::Free) return;
  for (Conn* c : k.pending) close_conn(c, true);
  if (k.listener) {
    tcp_arg(k.listener, nullptr);
    tcp_accept(k.listener, nullptr);
    tcp_close(k.listener);
  }
  if (k.conn) {
    k.conn->sock = -1;
    close_conn(k.conn, false);
  }
  if (k.udp) udp_remove(k.udp);
  if (k.raw) raw_remove(k.raw);
  k = Sock{};
  connblo[s] = ConnBlock{};
}

int take_number(Kind kind) {
  int s = lowest_free();
  if (s < 0) return -1;
  g_socks[s] = Sock{};
  g_socks[s].kind = kind;
  connblo[s] = ConnBlock{};
  connblo[s].use = 1;
  connblo[s].state = CS_OPEN;
  return s;
}

bool readable(Sock& k) {
  switch (k.kind) {
    case Kind::Stream:
      if (k.listener) return !k.pending.empty();
      if (!k.conn || k.connecting) return false;
      return !k.conn->rx.empty() || k.conn->fin || k.conn->error || !k.conn->pcb;
    case Kind::Dgram:
    case Kind::Icmp:
      return !k.dgrams.empty();
    default:
      return false;
  }
}

// A connect under way has ended (either way).
bool connect_ended(const Sock& k) { return k.conn && (k.conn->connected || k.conn->error); }

bool writable(int s) {
  Sock& k = g_socks[s];
  if (k.kind != Kind::Stream) return k.kind != Kind::Free;
  if (k.listener || !k.conn) return false;
  if (k.connecting) {
    if (!connect_ended(k)) return false;
    k.connecting = false;
    connblo[s].state = k.conn->error ? CS_OPEN : CS_ESTABLISHED;
    return true;
  }
  if (k.conn->error || !k.conn->pcb) return true;
  return tcp_sndbuf(k.conn->pcb) > 0;
}

// Selects in a row that found nothing (the wire's descriptors wake a deep
// idle sleep, as the host sockets do on the host engine).
int g_quiet_selects;

// A blocking wait of the kit: polls the stack and the clock until ready()
// or the time-out, with the ROM's watchdog flag set to 1 meanwhile.
template <class Ready>
bool wait_for(uint32_t timeout_ms, Ready ready) {
  uint8_t saved = set_waiting_flag();
  uint32_t start = TimeMS();
  bool ok = false;
  while (!(ok = ready()) && TimeMS() - start < timeout_ms) {
    NetTask(0);
    service();
    if (!(ok = ready())) vb::Board::get().idle();
  }
  restore_waiting_flag(saved);
  return ok;
}

// The next ephemeral port of the kit's allocator (1024 after 65535).
uint16_t next_port() {
  ++portnumber;
  if (portnumber < 1024) portnumber = 1024;
  return portnumber;
}

// Binds a new pcb to an ephemeral port from the kit's allocator.
template <class Bind>
bool bind_ephemeral(Bind bind_fn) {
  for (int i = 0; i < 64; ++i)
    if (bind_fn(next_port()) == ERR_OK) return true;
  return false;
}

void kit_address(uint32_t addr, uint16_t port, sockaddr* out, int* len) {
  if (!out) return;
  sockaddr_in a{};
  a.sin_family = kAfInet;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = addr;
  int n = len ? std::min<int>(*len, sizeof a) : int(sizeof a);
  if (n > 0) std::memcpy(out, &a, size_t(n));
  if (len) *len = sizeof a;
}

bool read_address(const sockaddr* addr, int len, sockaddr_in* out) {
  if (!addr || len < int(sizeof(sockaddr_in))) return false;
  std::memcpy(out, addr, sizeof *out);
  return true;
}

int udp_out(Sock& k, const char* buf, int len, uint32_t addr, uint16_t port) {
  if (addr == kInaddrBroadcast && !k.broadcast) return fail(NE_BADSOCK);
  if (!k.udp) {
    k.udp = udp_new();
    if (!k.udp) return fail(NE_NOBUF);
    udp_recv(k.udp, on_udp, &k);
  }
  if (!k.port && !bind_ephemeral([&](uint16_t p) { return udp_bind(k.udp, IP4_ADDR_ANY, p); })) return fail(NE_NOBUF);
  if (!k.port) k.port = k.udp->local_port;
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, uint16_t(len), PBUF_RAM);
  if (!p) return fail(NE_NOBUF);
  pbuf_take(p, buf, uint16_t(len));
  ip_addr_t to = to_ip(addr);
  err_t e = unaddressed() ? send_unaddressed(k.udp, p, &to, port) : udp_sendto(k.udp, p, &to, port);
  pbuf_free(p);
  if (e == ERR_RTE) return fail(NE_NOROUTE);
  if (e != ERR_OK) return fail(NE_NOBUF);
  return len;
}

int icmp_out(Sock& k, const char* buf, int len) {
  if (len < 8 || len > 1472) return fail(NE_BADSOCK);
  pbuf* p = pbuf_alloc(PBUF_IP, uint16_t(len), PBUF_RAM);
  if (!p) return fail(NE_NOBUF);
  pbuf_take(p, buf, uint16_t(len));
  auto* h = static_cast<uint8_t*>(p->payload);
  h[2] = h[3] = 0;
  uint16_t sum = inet_chksum(h, uint16_t(len));
  std::memcpy(h + 2, &sum, 2);
  err_t e = raw_send(k.raw, p);
  pbuf_free(p);
  if (e == ERR_RTE) return fail(NE_NOROUTE);
  return e == ERR_OK ? len : fail(NE_NOBUF);
}

// Another socket of the kit has this TCP port (the library lets connections
// that outlive their socket share it).
bool port_taken(uint16_t port) {
  if (!port) return false;
  for (const Sock& k : g_socks)
    if (k.kind == Kind::Stream && k.port == port && (k.listener || k.conn)) return true;
  return false;
}

void close_all() {
  for (int s = 0; s < kSockets; ++s) release(s);
}

}  // namespace

bool active() { return vb::host_config().net != "host"; }

namespace {
// The interface's address, mask and gateway are those of the kit's host rows
// (the DHCP client writes its lease there).
void follow_host_rows() {
  uint8_t ix = nets[0].confix;
  if (!g_netif_added || ix >= kNetConfRows) return;
  uint32_t ip, mask, gateway = 0;
  std::memcpy(&ip, netconf[ix].ip, 4);
  std::memcpy(&mask, netconf[ix].mask, 4);
  if (ix != 0) std::memcpy(&gateway, netconf[0].ip, 4);
  set_address(ip, mask, gateway);
}
}  // namespace

void service() {
  if (!g_lwip_ready) return;
  follow_host_rows();
  while (!g_deferred.empty()) {
    Deferred d = g_deferred.front();
    g_deferred.pop_front();
    d.fn(d.ctx);
  }
  sys_check_timeouts();
  give_up_reassembly();
  flush_outbox();
}

void set_transmit(Transmit transmit) { g_transmit = std::move(transmit); }
void set_listen_hook(ListenHook hook) { g_listen_hook = std::move(hook); }

void open_interface(const uint8_t mac[6]) {
  ensure_lwip();
  close_interface();
  std::memcpy(g_mac, mac, 6);
  netif_add(&g_netif, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4, nullptr, netif_setup, ethernet_input);
  netif_set_default(&g_netif);
  netif_set_link_up(&g_netif);
  netif_set_up(&g_netif);
  g_netif_added = true;
}

void close_interface() {
  g_outbox.clear();
  g_reassembly.clear();
  if (!g_netif_added) return;
  netif_remove(&g_netif);
  g_netif_added = false;
}

void set_address(uint32_t ip, uint32_t mask, uint32_t gateway) {
  if (!g_netif_added) return;
  if (netif_ip4_addr(&g_netif)->addr == ip && netif_ip4_netmask(&g_netif)->addr == mask &&
      netif_ip4_gw(&g_netif)->addr == gateway)
    return;
  ip4_addr_t a, m, g;
  a.addr = ip;
  m.addr = mask;
  g.addr = gateway;
  netif_set_addr(&g_netif, &a, &m, &g);
}

void input(const uint8_t* frame, size_t len) {
  if (!g_netif_added || len < 14 || len > 1536) return;
  follow_host_rows();
  if (be16(frame + 12) == 0x86DD) return;  // IPv6 is off
  if (take_dhcp_reply(frame, len)) return;
  if (be16(frame + 12) == kEtherArp) {
    take_arp(frame, len);
    flush_outbox();
    return;
  }
  if (!take_fragment(frame, len)) to_stack(frame, len);
  service();
}

// --- start and stop ---------------------------------------------------------------------

int start_engine() {
  ensure_lwip();
  close_all();
  close_interface();
  return 0;
}

void stop_engine() {
  close_all();
  close_interface();
}

namespace {
int after(int result) {
  flush_outbox();
  return result;
}
}  // namespace

// --- socket calls ---------------------------------------------------------------------

int socket_call(int family, int type, int protocol) {
  tick();
  ensure_lwip();
  if (family != kAfInet) return fail(NE_BADSOCK);
  Kind kind = type == kSockStream      ? Kind::Stream
              : type != kSockDgram     ? Kind::Free
              : protocol == kProtoIcmp ? Kind::Icmp
                                       : Kind::Dgram;
  if (kind == Kind::Free) return fail(NE_BADSOCK);
  int s = take_number(kind);
  if (s < 0) return fail(NE_NOBUF);
  Sock& k = g_socks[s];
  if (kind == Kind::Icmp) {
    k.raw = raw_new(IP_PROTO_ICMP);
    if (!k.raw) {
      release(s);
      return fail(NE_NOBUF);
    }
    raw_recv(k.raw, on_icmp, &k);
  }
  return s;
}

int bind_call(int s, const sockaddr* addr, int len) {
  Sock* k = lookup(s);
  if (!k) return -1;
  sockaddr_in a;
  if (!read_address(addr, len, &a)) return fail(NE_BADSOCK);
  uint16_t port = ntohs(a.sin_port);
  // The host forward of a listener takes the port offset as well.
  if (port && port != kDhcpClientPort && k->kind != Kind::Icmp &&
      vb::listener_host_port(k->kind == Kind::Dgram, port) < 0)
    return fail(NE_BADSOCK);
  ip_addr_t local = to_ip(a.sin_addr.s_addr);
  if (k->kind == Kind::Stream) {
    if (k->conn || k->listener) return fail(NE_BADSOCK);
    if (port_taken(port)) return fail(NE_NOBUF);
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) return fail(NE_NOBUF);
    ip_set_option(pcb, SOF_REUSEADDR);
    if (tcp_bind(pcb, &local, port) != ERR_OK) {
      tcp_abort(pcb);
      return fail(NE_NOBUF);  // the port is taken
    }
    k->conn = adopt_pcb(pcb);
    k->conn->sock = s;
  } else if (k->kind == Kind::Dgram) {
    if (!k->udp) {
      k->udp = udp_new();
      if (!k->udp) return fail(NE_NOBUF);
      udp_recv(k->udp, on_udp, k);
    }
    if (udp_bind(k->udp, &local, port) != ERR_OK) return fail(NE_NOBUF);
    if (port != kDhcpClientPort) announce(true, port);
  } else if (k->kind == Kind::Icmp) {
    raw_bind(k->raw, &local);
  }
  k->port = port;
  return 0;
}

int listen_call(int s, int backlog) {
  Sock* k = lookup(s);
  if (!k) return -1;
  if (k->kind != Kind::Stream || k->listener) return fail(NE_BADSOCK);
  if (!k->conn) {
    sockaddr_in any{};
    any.sin_family = kAfInet;
    if (after(bind_call(s, reinterpret_cast<sockaddr*>(&any), sizeof any)) < 0) return -1;
  }
  tcp_pcb* pcb = k->conn->pcb;
  detach(k->conn);
  delete k->conn;
  k->conn = nullptr;
  tcp_pcb* l = pcb ? tcp_listen_with_backlog(pcb, 255) : nullptr;
  if (!l) {
    if (pcb) tcp_abort(pcb);
    return fail(NE_NOBUF);
  }
  k->listener = l;
  k->backlog = std::clamp(backlog, 1, kMaxBacklog);
  tcp_arg(l, k);
  tcp_accept(l, on_accept);
  connblo[s].state = CS_LISTEN;
  announce(false, l->local_port);
  return 0;
}

int accept_call(int s, sockaddr* addr, int* len) {
  Sock* k = lookup(s);
  if (!k) return -1;
  if (!k->listener) return fail(NE_BADSOCK);
  if (k->pending.empty()) {
    if (k->nonblocking) return fail(NE_WOULDBLOCK);
    if (!wait_for(kAcceptTimeoutMs, [&] { return !k->pending.empty(); })) return fail(NE_TIMEDOUT);
  }
  Conn* c = k->pending.front();
  k->pending.pop_front();
  int ns = take_number(Kind::Stream);
  if (ns < 0) {
    close_conn(c, true);  // a full table closes the newcomer
    return fail(NE_NOBUF);
  }
  g_socks[ns].conn = c;
  c->sock = ns;
  connblo[ns].state = CS_ESTABLISHED;
  if (c->pcb) kit_address(ip_2_ip4(&c->pcb->remote_ip)->addr, c->pcb->remote_port, addr, len);
  return ns;
}

int connect_call(int s, const sockaddr* addr, int len) {
  Sock* k = lookup(s);
  if (!k) return -1;
  sockaddr_in a;
  if (!read_address(addr, len, &a)) return fail(NE_BADSOCK);
  ip_addr_t to = to_ip(a.sin_addr.s_addr);
  if (k->kind == Kind::Icmp) {
    raw_connect(k->raw, &to);
    return 0;
  }
  if (k->kind == Kind::Dgram) return fail(NE_BADSOCK);
  if (k->listener || k->connecting || (k->conn && k->conn->connected)) return fail(NE_BADSOCK);
  if (!k->conn) {
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) return fail(NE_NOBUF);
    if (!bind_ephemeral([&](uint16_t p) { return tcp_bind(pcb, IP4_ADDR_ANY, p); })) {
      tcp_abort(pcb);
      return fail(NE_NOBUF);
    }
    k->conn = adopt_pcb(pcb);
    k->conn->sock = s;
  }
  Conn* c = k->conn;
  if (!c->pcb) return fail(NE_BADSOCK);
  err_t e = tcp_connect(c->pcb, &to, ntohs(a.sin_port), on_connected);
  if (e == ERR_RTE) return fail(NE_NOROUTE);
  if (e != ERR_OK) return fail(NE_NOBUF);
  k->connecting = true;
  connblo[s].state = CS_CONNECTING;
  if (k->nonblocking) return fail(NE_INPROGRESS);
  bool ended = wait_for(kConnectTimeoutMs, [&] { return connect_ended(*k); });
  k->connecting = false;
  if (!ended) {
    close_conn(c, true);  // give the attempt up; a later connect starts afresh
    k->conn = nullptr;
    connblo[s].state = CS_OPEN;
    return fail(NE_TIMEDOUT);
  }
  if (c->error) {
    connblo[s].state = CS_OPEN;
    return fail(c->error);
  }
  connblo[s].state = CS_ESTABLISHED;
  return 0;
}

int recvfrom_call(int s, char* buf, int len, int, sockaddr* from, int* fromlen) {
  Sock* k = lookup(s);
  if (!k) return -1;
  if (!buf || len < 0) return fail(NE_BADSOCK);
  if (k->kind == Kind::Stream) {
    if (k->listener || !k->conn) return fail(NE_BADSOCK);
    Conn* c = k->conn;
    auto ready = [&] { return !c->rx.empty() || c->fin || c->error || !c->pcb; };
    if (!ready()) {
      if (k->nonblocking) return fail(NE_WOULDBLOCK);
      if (!wait_for(k->recv_timeout_ms ? k->recv_timeout_ms : kRecvTimeoutMs, ready)) return fail(NE_TIMEDOUT);
    }
    if (c->rx.empty()) {
      if (c->error) return fail(c->error);
      return 0;  // the peer closed
    }
    size_t n = std::min<size_t>(size_t(len), c->rx.size());
    std::memcpy(buf, c->rx.data(), n);
    c->rx.erase(0, n);
    for (size_t left = n; c->pcb && left;) {
      uint16_t step = uint16_t(std::min<size_t>(left, 0xFFFF));
      tcp_recved(c->pcb, step);
      left -= step;
    }
    return int(n);
  }
  if (k->dgrams.empty()) {
    if (k->nonblocking) return fail(NE_WOULDBLOCK);
    if (!wait_for(kRecvTimeoutMs, [&] { return !k->dgrams.empty(); })) return fail(NE_TIMEDOUT);
  }
  Datagram d = std::move(k->dgrams.front());
  k->dgrams.pop_front();
  size_t n = std::min<size_t>(size_t(len), d.data.size());
  std::memcpy(buf, d.data.data(), n);
  kit_address(d.addr, d.port, from, fromlen);
  return int(n);
}

int send_call(int s, const char* buf, int len, int flags) {
  Sock* k = lookup(s);
  if (!k) return -1;
  if (!buf || len < 0) return fail(NE_BADSOCK);
  if (k->kind == Kind::Icmp) return icmp_out(*k, buf, len);
  if (k->kind == Kind::Dgram) {
    (void)flags;
    return fail(NE_BADSOCK);  // no connected datagram sockets in the kit
  }
  Conn* c = k->conn;
  if (k->listener || k->connecting || !c || !c->connected) return fail(NE_BADSOCK);
  if (c->error || !c->pcb) return fail(c->error ? c->error : NE_BADSOCK);
  if (len == 0) return 0;
  // All or nothing, as on the host engine.
  if (tcp_sndbuf(c->pcb) < size_t(len)) return fail(NE_NOBUF);
  if (tcp_write(c->pcb, buf, uint16_t(len), TCP_WRITE_FLAG_COPY) != ERR_OK) return fail(NE_NOBUF);
  tcp_output(c->pcb);
  return len;
}

int sendto_call(int s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  Sock* k = lookup(s);
  if (!k) return -1;
  if (k->kind != Kind::Dgram || !to) return after(send_call(s, buf, len, flags));
  sockaddr_in a;
  if (!buf || len < 0 || len > 1472 || !read_address(to, tolen, &a)) return fail(NE_BADSOCK);
  return udp_out(*k, buf, len, a.sin_addr.s_addr, ntohs(a.sin_port));
}

int selectsocket_call(int n, fd_set* rfds, fd_set* wfds, fd_set* efds, const timeval* limit) {
  tick();
  if (n < 0) return fail(NE_BADSOCK);
  uint32_t wait_ms = timeout_ms(limit);
  fd_set r{}, w{};
  auto scan = [&] {
    int count = 0;
    for (int s = 0; s < n && s < kSockets; ++s) {
      if (!valid(s)) continue;
      if (rfds && fd_isset(s, rfds) && readable(g_socks[s])) {
        fd_setbit(s, &r);
        ++count;
      }
      if (wfds && fd_isset(s, wfds) && writable(s)) {
        fd_setbit(s, &w);
        ++count;
      }
    }
    return count;
  };
  NetTask(0);
  service();
  int count = scan();
  if (count == 0) {
    uint8_t saved = set_waiting_flag();
    uint32_t start = TimeMS();
    do {
      sleep_idle(&g_quiet_selects);
      if (wait_ms) NetTask(0);  // a zero-time-out select polls the stack once
      service();
      count = scan();
    } while (count == 0 && TimeMS() - start < wait_ms);
    restore_waiting_flag(saved);
  }
  g_quiet_selects = count > 0 ? 0 : std::min(g_quiet_selects + 1, kQuietSelectsForDeepIdle);
  give_sets(rfds, wfds, efds, r, w);
  return count;
}

int closesocket_call(int s) {
  if (!lookup(s)) return -1;
  release(s);
  return 0;
}

int shutdown_call(int s, int how) {
  Sock* k = lookup(s);
  if (!k) return -1;
  if (k->kind == Kind::Stream && k->conn && k->conn->pcb && k->conn->connected)
    tcp_shutdown(k->conn->pcb, how != 1, how != 0);
  return 0;
}

int getsockstate_call(int s) {
  Sock* k = lookup(s);  // runs the stack, which moves a connect on
  if (!k) return -1;
  if (k->connecting) writable(s);  // notes a connect that has ended
  return connblo[s].state;
}

int setsockopt_call(int s, int level, int option, const char* value, int len) {
  Sock* k = lookup(s);
  if (!k) return -1;
  Option which;
  int32_t setting = 0;
  if (!read_option(level, option, value, len, &which, &setting)) return fail(NE_BADSOCK);
  if (which == Option::RecvTimeout)
    k->recv_timeout_ms = setting > 0 ? uint32_t(setting) : 0;
  else
    k->broadcast = setting != 0;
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
    if (k->kind == Kind::Stream)
      *arg = k->conn ? long(k->conn->rx.size()) : 0;
    else
      *arg = k->dgrams.empty() ? 0 : long(k->dgrams.front().data.size());
    return 0;
  }
  return fail(NE_BADSOCK);
}

// --- the engine: the stack's frames leave once the library returned --------------

namespace {

int socket_entry(int family, int type, int protocol) { return after(socket_call(family, type, protocol)); }
int bind_entry(int s, const sockaddr* addr, int len) { return after(bind_call(s, addr, len)); }
int listen_entry(int s, int backlog) { return after(listen_call(s, backlog)); }
int accept_entry(int s, sockaddr* addr, int* len) { return after(accept_call(s, addr, len)); }
int connect_entry(int s, const sockaddr* addr, int len) { return after(connect_call(s, addr, len)); }
int recvfrom_entry(int s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  return after(recvfrom_call(s, buf, len, flags, from, fromlen));
}
int send_entry(int s, const char* buf, int len, int flags) { return after(send_call(s, buf, len, flags)); }
int sendto_entry(int s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  return after(sendto_call(s, buf, len, flags, to, tolen));
}
int selectsocket_entry(int n, fd_set* rfds, fd_set* wfds, fd_set* efds, const timeval* limit) {
  return after(selectsocket_call(n, rfds, wfds, efds, limit));
}
int closesocket_entry(int s) { return after(closesocket_call(s)); }
int shutdown_entry(int s, int how) { return after(shutdown_call(s, how)); }
int setsockopt_entry(int s, int level, int option, const char* value, int len) {
  return after(setsockopt_call(s, level, option, value, len));
}
int ioctlsocket_entry(int s, long cmd, long* arg) { return after(ioctlsocket_call(s, cmd, arg)); }

}  // namespace

const Engine engine = {nullptr,           start_engine,       stop_engine,       socket_entry,   bind_entry,
                       listen_entry,      accept_entry,       connect_entry,     recvfrom_entry, send_entry,
                       sendto_entry,      selectsocket_entry, closesocket_entry, shutdown_entry, setsockopt_entry,
                       ioctlsocket_entry, getsockstate_call};

}  // namespace kit::frames
