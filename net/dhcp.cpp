// The DHCP client over a UDP socket of the kit: one blocking exchange,
// installed as the interface's start and stop hooks, and the lease's upkeep,
// stepped by the housekeeping timer without waiting.
#include "net/dhcp.h"

#include <cstdio>
#include <cstring>

#include "board/lib.h"
#include "board/timebase.h"
#include "net/dm9000.h"
#include "net/filters.h"
#include "net/hosttable.h"
#include "platform/cpu.h"
#include "settings/eepsettings.h"

int (*__DHCPget)(int netno, uint32_t lease) = nullptr;
int (*__DHCPrelease)(int netno) = nullptr;
uint8_t NewIP[4], NewMask[4], NewGateway[4];
char DHCP_HostName[32];
int16_t bDhcpUseDefaultHostName = 1;
char DnsIp[2][16];
int16_t DnsIpNo;
uint32_t DhcpLeaseTime;

namespace {

constexpr int kMsgSize = 548;
constexpr int kBootpSize = 236;
constexpr uint16_t kClientPort = 68;
constexpr uint16_t kServerPort = 67;
constexpr int kDiscoveries = 5;
constexpr int kRequests = 3;
constexpr int kAttempts = 3;
constexpr uint32_t kOfferWaitMs = 4500;
constexpr uint32_t kAckWaitMs = 2000;
constexpr uint32_t kRetryPauseMs = 2000;
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
enum : uint8_t { kDiscover = 1, kOffer = 2, kRequest = 3, kAck = 5, kNak = 6, kRelease = 7 };

uint8_t SendBuf[kMsgSize];
uint8_t RecvBuf[kMsgSize];
uint32_t Xid;

bool IsZero(const uint8_t* a) { return !(a[0] | a[1] | a[2] | a[3]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

constexpr int kGatewayRow = 0;
int LocalIndex() { return nets[0].confix < kNetConfRows ? nets[0].confix : 1; }
NetConfEntry& LocalRow() { return netconf[LocalIndex()]; }
bool LeaseHeld() { return !IsZero(nets[0].dhcp_server); }

// --- received messages ------------------------------------------------------------

// Calls fn(code, data, length) for each option of a received message of n
// bytes. An option whose length runs past the received bytes ends the walk.
template <class Fn>
void WalkOptions(const uint8_t* msg, int n, Fn fn) {
  if (n < 1 || !(msg[0] & 3)) return;
  int at = -1;
  for (int offset : {44, 108, kBootpSize})
    if (offset + 4 <= n && std::memcmp(msg + offset, kCookie, 4) == 0) {
      at = offset + 4;
      break;
    }
  if (at < 0) return;
  while (at < n) {
    uint8_t code = msg[at];
    if (code == 255) return;
    if (code == 0) {
      ++at;
      continue;
    }
    if (at + 2 > n) return;
    int len = msg[at + 1];
    if (at + 2 + len > n) return;
    fn(code, msg + at + 2, len);
    at += 2 + len;
  }
}

struct Reply {
  int type = 0;
  bool has_server = false;
  uint8_t server[4] = {};
};

Reply ReadReply(const uint8_t* msg, int n) {
  Reply r;
  WalkOptions(msg, n, [&](uint8_t code, const uint8_t* d, int len) {
    if (code == 53 && len >= 1 && !r.type) r.type = d[0];
    if (code == 54 && len >= 4 && !r.has_server) {
      r.has_server = true;
      std::memcpy(r.server, d, 4);
    }
  });
  return r;
}

bool ValidReply(int n) { return n > kBootpSize && RecvBuf[0] == 2 && Be32(RecvBuf + 4) == Xid; }

// --- sent messages ------------------------------------------------------------------

void HostName(char* out, size_t size) {
  out[0] = 0;
  if (DHCP_HostName[0]) {
    std::snprintf(out, size, "%.31s", DHCP_HostName);
  } else if (bDhcpUseDefaultHostName) {
    const uint8_t* e = LocalRow().eth;
    std::snprintf(out, size, "%s_%02x:%02x:%02x", NetHost ? NetHost->alias : "", e[3], e[4], e[5]);
  }
}

uint8_t* PutOption(uint8_t* o, uint8_t code, const void* data, size_t len) {
  *o++ = code;
  *o++ = uint8_t(len);
  std::memcpy(o, data, len);
  return o + len;
}

// Builds the client's message; returns its length.
int BuildMessage(uint8_t type, uint32_t elapsed_ms, const uint8_t* ciaddr, const uint8_t* want, uint32_t lease,
                 const uint8_t* server) {
  std::memset(SendBuf, 0, sizeof SendBuf);
  SendBuf[0] = 1;
  SendBuf[1] = 1;
  SendBuf[2] = 6;
  PutBe32(SendBuf + 4, Xid);
  uint16_t secs = uint16_t(elapsed_ms / 1024);
  SendBuf[8] = uint8_t(secs >> 8);
  SendBuf[9] = uint8_t(secs);
  SendBuf[10] = 0x80;
  if (ciaddr) std::memcpy(SendBuf + 12, ciaddr, 4);
  std::memcpy(SendBuf + 28, LocalRow().eth, 6);
  uint8_t* o = SendBuf + kBootpSize;
  std::memcpy(o, kCookie, 4);
  o += 4;
  o = PutOption(o, 53, &type, 1);
  const uint8_t params[3] = {1, 3, 6};
  o = PutOption(o, 55, params, 3);
  char name[40];
  HostName(name, sizeof name);
  if (name[0]) o = PutOption(o, 12, name, std::strlen(name));
  uint8_t client_id[7] = {1};
  std::memcpy(client_id + 1, LocalRow().eth, 6);
  o = PutOption(o, 61, client_id, 7);
  if (lease) {
    uint8_t l[4];
    PutBe32(l, lease);
    o = PutOption(o, 51, l, 4);
  }
  if (want && !IsZero(want)) o = PutOption(o, 50, want, 4);
  if (server) o = PutOption(o, 54, server, 4);
  *o++ = 255;
  return int(o - SendBuf);
}

// --- the exchange ---------------------------------------------------------------------

enum class Phase : uint8_t { kIdle, kDiscover, kRequest, kPause, kDone };

// One exchange, stepped until it is done: by DHCPget in a blocking loop, by
// the housekeeping once per run.
struct Exchange {
  Phase phase = Phase::kIdle;
  int sock = -1;
  uint32_t start = 0;  // when the exchange began (the messages' secs)
  uint32_t since = 0;  // when the last message went out, or the pause began
  uint32_t lease = 0;
  bool renewing = false;
  int attempts = kAttempts;  // allowed
  int attempt = 0;           // begun
  int sent = 0;              // messages sent in this phase
  int result = 0;            // once done
  bool refused = false;      // the server refused a request
  uint8_t server[4] = {};
  uint8_t offered[4] = {};
};

int Send(Exchange& x, int len) {
  sockaddr_in to{};
  to.sin_family = kAfInet;
  to.sin_port = htons(kServerPort);
  to.sin_addr.s_addr = kInaddrBroadcast;
  return sendto(x.sock, reinterpret_cast<const char*>(SendBuf), len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

int OpenSocket(int* error) {
  int s = socket(kAfInet, kSockDgram, 0);
  if (s < 0) {
    *error = errno;
    return -1;
  }
  int yes = 1;
  setsockopt(s, kSolSocket, kSoBroadcast, reinterpret_cast<const char*>(&yes), sizeof yes);
  long on = 1;
  ioctlsocket(s, kFionbio, &on);
  sockaddr_in a{};
  a.sin_family = kAfInet;
  a.sin_port = htons(kClientPort);
  a.sin_addr.s_addr = kInaddrAny;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    *error = errno;
    closesocket(s);
    return -1;
  }
  return s;
}

// Nothing to do yet: a zero-time-out select lets the board sleep until its
// next event.
void IdleStep() {
  fd_set none;
  FD_ZERO(&none);
  timeval zero{0, 0};
  selectsocket(0, &none, nullptr, nullptr, &zero);
}

void NewXid(uint32_t now) {
  const uint8_t* e = LocalRow().eth;
  Xid = now + (uint32_t(e[2]) | uint32_t(e[3]) << 8 | uint32_t(e[4]) << 16 | uint32_t(e[5]) << 24);
}

void Finish(Exchange& x, int result) {
  if (x.sock >= 0) closesocket(x.sock);
  x.sock = -1;
  x.result = result;
  x.phase = Phase::kDone;
}

void SendMessage(Exchange& x) {
  NetTask(0);
  uint32_t elapsed = GetTimeTicks() - x.start;
  int len = x.phase == Phase::kDiscover ? BuildMessage(kDiscover, elapsed, nullptr, LocalRow().ip, x.lease, nullptr)
            : x.renewing ? BuildMessage(kRequest, elapsed, LocalRow().ip, LocalRow().ip, x.lease, x.server)
                         : BuildMessage(kRequest, elapsed, nullptr, x.offered, x.lease, nullptr);
  Send(x, len);
  x.since = GetTimeTicks();
  ++x.sent;
}

void EnterPhase(Exchange& x, Phase phase) {
  x.phase = phase;
  x.sent = 0;
  SendMessage(x);
}

void BeginAttempt(Exchange& x) {
  int error = 0;
  x.sock = OpenSocket(&error);
  if (x.sock < 0) return Finish(x, error < 0 ? error : -1);
  ++Xid;
  ++x.attempt;
  EnterPhase(x, x.renewing ? Phase::kRequest : Phase::kDiscover);
}

// The next new attempt starts with a discovery after a pause.
void FailAttempt(Exchange& x) {
  if (x.attempt >= x.attempts) return Finish(x, -1);
  closesocket(x.sock);
  x.sock = -1;
  x.phase = Phase::kPause;
  x.since = GetTimeTicks();
  x.renewing = false;
}

// The next valid reply waiting on the socket: its length, or 0. Every
// datagram is read off the non-blocking socket, an empty one too (the kit's
// FIONREAD gives the size of the next datagram, so an empty one would stay
// in front of the rest).
int NextReply(Exchange& x, sockaddr_in* from) {
  for (;;) {
    int fromlen = sizeof *from;
    int n =
        recvfrom(x.sock, reinterpret_cast<char*>(RecvBuf), kMsgSize, 0, reinterpret_cast<sockaddr*>(from), &fromlen);
    if (n < 0) return 0;
    if (n > 0 && ValidReply(n)) return n;
  }
}

bool TakeOffer(Exchange& x, int n) {
  Reply r = ReadReply(RecvBuf, n);
  if (r.type != kOffer) return false;
  if (r.has_server) std::memcpy(x.server, r.server, 4);
  std::memcpy(x.offered, RecvBuf + 16, 4);
  return true;
}

enum class Verdict { kNone, kAck, kRefused };

Verdict JudgeAck(const Exchange& x, int n, const sockaddr_in& from) {
  const uint8_t* giaddr = RecvBuf + 24;
  bool from_server = std::memcmp(&from.sin_addr.s_addr, x.server, 4) == 0 ||
                     (!IsZero(giaddr) && std::memcmp(giaddr, &from.sin_addr.s_addr, 4) == 0);
  if (!from_server) return Verdict::kNone;
  Reply r = ReadReply(RecvBuf, n);
  if (r.has_server && std::memcmp(r.server, x.server, 4) != 0) return Verdict::kNone;
  if (r.type == kAck) return Verdict::kAck;
  if (r.type == kNak && r.has_server) return Verdict::kRefused;
  return Verdict::kNone;
}

void SetGatewayRow(const uint8_t* ip) {
  cpu_flags_t flags = save_flags_disable();
  NetConfEntry& gw = netconf[kGatewayRow];
  if (std::memcmp(gw.ip, ip, 4) != 0) {
    gw.arp_state = 0;  // another router: its Ethernet address is not known yet
    std::memset(gw.eth, 0, 6);
  }
  std::memcpy(gw.ip, ip, 4);
  std::memcpy(gw.mask, LocalRow().mask, 4);
  gw.netno = 0;
  gw.valid = kConfValid;
  for (int i = 2; i < kNetConfRows; ++i)
    if (std::memcmp(netconf[i].ip, ip, 4) == 0) netconf[i].valid = 0;
  restore_flags(flags);
}

void TakeAck(Exchange& x, int n) {
  if (!x.renewing) {
    std::memcpy(NewIP, RecvBuf + 16, 4);
    std::memcpy(LocalRow().ip, NewIP, 4);
    static const uint8_t kNoEth[6] = {};
    for (int i = 0; i < kNetConfRows; ++i)
      if (i != LocalIndex() && std::memcmp(netconf[i].ip, NewIP, 4) == 0 && std::memcmp(netconf[i].eth, kNoEth, 6) == 0)
        netconf[i].valid = 0;
  }
  WalkOptions(RecvBuf, n, [&](uint8_t code, const uint8_t* d, int len) {
    switch (code) {
      case 1:
        if (len < 4 || (x.renewing && std::memcmp(d, NewMask, 4) == 0)) break;
        std::memcpy(NewMask, d, 4);
        std::memcpy(LocalRow().mask, d, 4);
        break;
      case 3:
        if (len < 4 || (x.renewing && std::memcmp(d, NewGateway, 4) == 0)) break;
        std::memcpy(NewGateway, d, 4);
        SetGatewayRow(d);
        break;
      case 6:
        if (len < 4 || x.renewing) break;
        ResetDomainNameServer();
        for (int k = 0; k < 2 && len >= 4 * (k + 1); ++k) {
          char text[16];
          std::snprintf(text, sizeof text, "%d.%d.%d.%d", d[4 * k], d[4 * k + 1], d[4 * k + 2], d[4 * k + 3]);
          AddDomainNameServer(text);
        }
        break;
      case 51:
        if (len < 4) break;
        nets[0].lease_time = Be32(d) * 1000u;
        nets[0].lease_start = GetTimeTicks();
        break;
      case 54:
        if (len >= 4) std::memcpy(nets[0].dhcp_server, d, 4);
        break;
      case 58:
        if (len >= 4) nets[0].renew_time = Be32(d) * 1000u;
        break;
      default:
        break;
    }
  });
}

void Acknowledged(Exchange& x, int n) {
  TakeAck(x, n);
  if (IsZero(LocalRow().ip)) return Finish(x, -1);
  if (nets[0].renew_time == 0) nets[0].renew_time = nets[0].lease_time / 2;
  Finish(x, n);
}

void StepDiscover(Exchange& x) {
  sockaddr_in from{};
  for (int n; (n = NextReply(x, &from)) > 0;)
    if (TakeOffer(x, n)) return EnterPhase(x, Phase::kRequest);
  if (GetTimeTicks() - x.since < kOfferWaitMs) return;
  if (x.sent < kDiscoveries) return SendMessage(x);
  Finish(x, NE_TIMEDOUT);
}

void StepRequest(Exchange& x) {
  sockaddr_in from{};
  for (int n; (n = NextReply(x, &from)) > 0;) {
    Verdict v = JudgeAck(x, n, from);
    if (v == Verdict::kAck) return Acknowledged(x, n);
    if (v == Verdict::kRefused) {
      x.refused = true;
      return FailAttempt(x);
    }
  }
  if (GetTimeTicks() - x.since < kAckWaitMs) return;
  if (x.sent < kRequests) return SendMessage(x);
  FailAttempt(x);
}

// Never waits: reads what arrived, sends what is due.
void Step(Exchange& x) {
  switch (x.phase) {
    case Phase::kDiscover:
      return StepDiscover(x);
    case Phase::kRequest:
      return StepRequest(x);
    case Phase::kPause:
      if (GetTimeTicks() - x.since >= kRetryPauseMs) BeginAttempt(x);
      return;
    default:
      return;
  }
}

void Begin(Exchange& x, uint32_t lease, int attempts) {
  x = Exchange{};
  x.lease = lease;
  x.start = GetTimeTicks();
  x.attempts = attempts;
  x.renewing = LeaseHeld();
  if (x.renewing) std::memcpy(x.server, nets[0].dhcp_server, 4);
  NewXid(x.start);
}

// A new lease after the old one ran out also reaches the host rows and the
// receive filter's local address.
void CopyLeaseToHostRows() {
  if (NetHost) {
    std::memcpy(NetHost->ip, NewIP, 4);
    std::memcpy(NetHost->mask, NewMask, 4);
  }
  if (NetGateway) {
    std::memcpy(NetGateway->ip, NewGateway, 4);
    std::memcpy(NetGateway->mask, NewMask, 4);
  }
  std::memcpy(SystemMask, NewMask, 4);
  __GetHostGatewayIP();
}

// The lease runs out: the address goes.
void ExpireLease() {
  std::memset(nets[0].dhcp_server, 0, 4);
  std::memset(LocalRow().ip, 0, 4);
  nets[0].renew_time = 0;
}

// A start builds the rows without the lease it keeps: the interface takes
// the leased address, mask and gateway again.
void RestoreLeaseRows() {
  if (!IsZero(LocalRow().ip)) return;
  std::memcpy(LocalRow().ip, NewIP, 4);
  std::memcpy(LocalRow().mask, NewMask, 4);
  SetGatewayRow(NewGateway);
}

void WaitForLink() {
  uint32_t begin = GetTimeTicks();
  while (!bEthernetLinkOk && GetTimeTicks() - begin < 5000) {
  }
}

// --- the housekeeping's upkeep --------------------------------------------------------

// A failed exchange of the housekeeping is tried again this long after it
// ended (the lease's end is acted on at once); exchanges are at least
// kUpkeepGapMs apart, whatever a server answers.
constexpr uint32_t kRetryAfterMs = 60000;
constexpr uint32_t kUpkeepGapMs = 1000;

Exchange Upkeep;     // the housekeeping's exchange
bool Seeking;        // the lease ran out: a new one is sought
uint32_t LastEnd;    // when the housekeeping's last exchange ended
uint32_t NotBefore;  // no new exchange of the housekeeping before this tick

bool UpkeepDue(uint32_t now) {
  if (int32_t(now - NotBefore) < 0) return false;
  if (LeaseHeld()) return now - nets[0].lease_start >= nets[0].renew_time;
  return Seeking;
}

void EndUpkeepExchange() {
  if (Upkeep.sock >= 0) closesocket(Upkeep.sock);
  Upkeep = Exchange{};
  bDhcpWaiting = 0;
  LastEnd = GetTimeTicks();
}

// The lease is gone (run out, or refused by its server): its address goes
// and a new lease is sought.
void LoseLease() {
  ExpireLease();
  Seeking = true;
  NotBefore = LastEnd + kUpkeepGapMs;
}

int StepUpkeep() {
  Step(Upkeep);
  if (Upkeep.phase != Phase::kDone) return 0;
  int r = Upkeep.result;
  bool refused = Upkeep.refused && LeaseHeld();
  EndUpkeepExchange();
  if (r > 0) {
    if (Seeking) CopyLeaseToHostRows();
    Seeking = false;
  }
  NotBefore = LastEnd + (r > 0 ? kUpkeepGapMs : kRetryAfterMs);
  if (refused) LoseLease();
  return r;
}

}  // namespace

void Install_DHCP() {
  __DHCPget = DHCPget;
  __DHCPrelease = DHCPrelease;
}

void ResetDomainNameServer() { DnsIpNo = 0; }

int AddDomainNameServer(const char* text) {
  if (DnsIpNo >= 2) return -1;
  std::snprintf(DnsIp[DnsIpNo], sizeof DnsIp[0], "%.15s", text);
  ++DnsIpNo;
  return 0;
}

int DHCPget(int, uint32_t lease) {
  int16_t saved_broadcast = bAcceptBroadcast;
  uint8_t saved_wdt = *WdtFlag;
  DisableWDT();
  if (!bEthernetLinkOk) WaitForLink();
  uint32_t start = GetTimeTicks();
  if (MacType != 8019 && start < 2000) DelayMs(2100 - start);
  bAcceptBroadcast = 1;
  RefreshWDT();
  bool run = true;
  bool expired = false;
  if (LeaseHeld()) {
    uint32_t elapsed = GetTimeTicks() - nets[0].lease_start;
    if (elapsed < nets[0].lease_time) {
      RestoreLeaseRows();
      run = elapsed >= nets[0].renew_time;
    } else {
      ExpireLease();  // and a new lease is sought
      expired = true;
    }
  } else {
    nets[0].renew_time = 0;
  }
  int result = 0;
  if (run) {
    Exchange x;
    Begin(x, lease, kAttempts);
    BeginAttempt(x);
    while (x.phase != Phase::kDone) {
      NetTask(0);
      IdleStep();
      Step(x);
    }
    result = x.result;
  }
  if (expired && result > 0) CopyLeaseToHostRows();
  bAcceptBroadcast = saved_broadcast;
  *WdtFlag = saved_wdt;
  return result;
}

void DHCPinterfaceStarted() {
  Upkeep = Exchange{};  // its socket went with the previous start
  bDhcpWaiting = 0;
  Seeking = false;
  LastEnd = NotBefore = GetTimeTicks();
}

int DHCPupkeep(int, uint32_t lease) {
  uint32_t now = GetTimeTicks();
  if (LeaseHeld() && now - nets[0].lease_start >= nets[0].lease_time) {
    if (Upkeep.phase != Phase::kIdle) EndUpkeepExchange();
    LoseLease();
    return NE_TIMEDOUT;
  }
  if (Upkeep.phase == Phase::kIdle) {
    if (!UpkeepDue(now)) return 0;
    // A renewal keeps the lease when it fails; only a lost lease is sought
    // with every attempt.
    Begin(Upkeep, lease, LeaseHeld() ? 1 : kAttempts);
    bDhcpWaiting = 1;
    BeginAttempt(Upkeep);
  }
  return StepUpkeep();
}

int DHCPrelease(int) {
  if (!LeaseHeld()) return -1;
  int error = 0;
  int s = OpenSocket(&error);
  if (s < 0) return error < 0 ? error : -1;
  std::memset(SendBuf, 0, sizeof SendBuf);
  SendBuf[0] = 1;
  SendBuf[1] = 1;
  SendBuf[2] = 6;
  PutBe32(SendBuf + 4, GetTimeTicks());
  std::memcpy(SendBuf + 12, LocalRow().ip, 4);
  std::memcpy(SendBuf + 28, LocalRow().eth, 6);
  uint8_t* o = SendBuf + kBootpSize;
  std::memcpy(o, kCookie, 4);
  o += 4;
  uint8_t type = kRelease;
  o = PutOption(o, 53, &type, 1);
  o = PutOption(o, 54, nets[0].dhcp_server, 4);
  *o = 255;
  constexpr int kReleaseSize = 250;
  Exchange x;
  x.sock = s;
  int n = Send(x, kReleaseSize);
  closesocket(s);
  return n == kReleaseSize ? 0 : n;
}
