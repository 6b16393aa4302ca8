/*
 * Starts and stops interface 0, runs its periodic work and owns the packet-buffer pool. NetStart
 * loads the addresses, then calls Ninit and Portinit; after that NetTask does one bounded step per
 * call. Each step supervises the link, moves received frames from the ring to socket queues, ages
 * ARP entries and sends at most one queued message. A buffer has one owner at a time and returns
 * through Nrelbuf. Free list and socket queues are changed with interrupts masked.
 */
#include "net/link.h"

#include <cstring>

#include "board/console.h"
#include "board/lib.h"
#include "board/pio.h"
#include "board/timebase.h"
#include "net/dhcp.h"
#include "net/dm9000.h"
#include "net/filters.h"
#include "net/hosttable.h"
#include "platform/rom.h"
#include "settings/eepsettings.h"

int16_t bAutoLink = 1;
// Zero switches a check off, so at start just the MacTimeout one is active.
int32_t MacTimeout = 10000, MacWdtTimeout = 0, MacRxTimeout = 0, tAutoArpToGateway = 0;
uint32_t ttLastPacket, ttWdtLastPacket, ttLastMacRx;
uint16_t ArpRequestCnt;
int16_t LinkState;
uint32_t LinkStateTick;
uint16_t LinkRandomWait, LinkResetCycles;
uint32_t LastAutoArpTick;
uint32_t PacketOutCnt;
NetMessage* BufTable[kPoolBuffers];
NetMessage* Nbufbase;
NetMessage* Nfirstbuf;

namespace {

constexpr int kGatewayRow = 0, kLocalRow = 1;
constexpr int kArpRequests = 5;
constexpr uint32_t kPendingLimitMs = 2000;
constexpr uint16_t kTimer2Count = 0xFF60;

int BufCount;

// Runs change() with interrupts masked. No guard object: restoring the flag
// is a platform call, and a stop request raised there must not leave a
// destructor.
template <class F>
auto Masked(F change) {
  cpu_flags_t f = save_flags_disable();
  auto r = change();
  restore_flags(f);
  return r;
}

// A broadcast ARP request of 60 bytes, the Ethernet minimum without checksum. __SendArp fills in
// the addresses at 6, 22, 28 and 38; the rest stays zero, the unknown target MAC included.
uint8_t ArpTemplate[60] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01,
};

bool NonZero(const uint8_t* ip) { return ip[0] | ip[1] | ip[2] | ip[3]; }

// A time limit on ticks compared as signed differences: a negative
// difference never meets it.
bool Past(uint32_t now, uint32_t since, int32_t limit) { return int32_t(now - since) > limit; }

void EnterLinkState(int16_t s, uint32_t now) {
  LinkState = s;
  LinkStateTick = now;
}

// Yields 0 to 999, so states 2 and 3 of the link-down sequence last 2500 to 3499 ticks.
void NewRandomWait() { LinkRandomWait = uint16_t(inpw(kTimer2Count) % 1000); }

void SuperviseLinkUp(uint32_t now) {
  if (tAutoArpToGateway) {
    // Zero means not started: the first pass just notes the time, and the first request follows a
    // full interval later.
    if (!LastAutoArpTick) {
      LastAutoArpTick = now;
    } else if (int32_t(now - LastAutoArpTick) >= tAutoArpToGateway) {
      __SendArp(netconf[kGatewayRow].ip);
      LastAutoArpTick = now;
    }
  }
  // State 6 is a pause after a PHY reset made with the link up; the receive check below stays off
  // until it ends.
  if (LinkState == 6) {
    if (Past(now, LinkStateTick, 5000)) LinkState = 0;
  } else if (LinkState >= 1 && LinkState <= 5) {
    LinkState = 0;
    LinkResetCycles = 0;
  }
  if (LinkState != 0 || !MacRxTimeout) return;
  if (!ttLastMacRx) {
    if (!ttMacRx) ttMacRx = now;
    ttLastMacRx = ttMacRx;
  } else if (ttMacRx != ttLastMacRx) {
    // A changed ttMacRx shows that reception moved on, so the silence is measured from the new
    // value.
    ttLastMacRx = ttMacRx;
  } else if (int32_t(now - ttLastMacRx) >= MacRxTimeout) {
    ttLastMacRx = ttMacRx = now;
    EnterLinkState(6, now);
    Mac_ResetPhy(0);
  }
}

// Climbs through stronger resets while the link is down, one state per poll: over 100 ticks in
// state 1, then PHY reset modes 0, 1 and 2 on entering states 2, 3 and 4, then state 5, which
// closes the cycle.
void SuperviseLinkDown(uint32_t now) {
  switch (LinkState) {
    case 0:
      EnterLinkState(1, now);
      break;
    case 1:
      if (!Past(now, LinkStateTick, 100)) break;
      EnterLinkState(2, now);
      Mac_ResetPhy(0);
      NewRandomWait();
      break;
    case 2:
    case 3:
      if (!Past(now, LinkStateTick, LinkRandomWait + 2500)) break;
      EnterLinkState(int16_t(LinkState + 1), now);
      // EnterLinkState has already advanced LinkState, so 3 here means the step from 2 to 3.
      Mac_ResetPhy(LinkState == 3 ? 1 : 2);
      NewRandomWait();
      break;
    case 4:
      if (!Past(now, LinkStateTick, 2500)) break;
      EnterLinkState(5, now);
      ++LinkResetCycles;
      break;
    case 5:
      // The first two cycles restart at once; after the third, the sequence rests for more than
      // 10000 ticks and the count starts over.
      if (LinkResetCycles < 3) {
        LinkState = 0;
      } else if (Past(now, LinkStateTick, 10000)) {
        LinkResetCycles = 0;
        LinkState = 0;
      }
      break;
    case 6:
      // SuperviseLinkUp already did the mode 0 reset on entering state 6, so the sequence joins
      // after that step.
      LinkState = 2;
      break;
    default:
      LinkState = 0;
  }
}

void SuperviseSilence(const NetInterface& ni, uint32_t now) {
  if (ni.rx_read != ni.rx_write) {
    ttLastPacket = ttWdtLastPacket = now;
    ArpRequestCnt = 0;
    return;
  }
  if (MacTimeout) {
    if (!ttLastPacket) {
      ttLastPacket = now;
    } else if (now - ttLastPacket > uint32_t(MacTimeout) * (ArpRequestCnt + 1u)) {
      // Requests do not move ttLastPacket, so with MacTimeout 10000 they go out after 10000, 20000
      // and so on to 50000 ticks of silence, and the chip reset follows after 60000.
      if (ArpRequestCnt < kArpRequests) {
        __SendArp(netconf[kGatewayRow].ip);
        ++ArpRequestCnt;
      } else {
        int16_t wait = bWaitLinkOK;
        bWaitLinkOK = 0;
        Mac_Reset();
        bWaitLinkOK = wait;
        ArpRequestCnt = 0;
        // Zero makes the next poll start a new silence period.
        ttLastPacket = 0;
      }
    }
  }
  if (MacWdtTimeout) {
    if (!ttWdtLastPacket)
      ttWdtLastPacket = now;
    else if (now - ttWdtLastPacket > uint32_t(MacWdtTimeout))
      SetPioDir(WDT_Pin, 1);
  }
}

void ReceiveFrames(int netno) {
  NetInterface& ni = nets[netno];
  while (ni.rx_read != ni.rx_write) {
    NetMessage* m = ni.rx_ring[ni.rx_read];
    ni.rx_read = int16_t((ni.rx_read + 1) % kNetRingSize);
    ++PacketOutCnt;
    // The screen hook decides ownership: a socket number queues the frame there, kScreenKept
    // leaves it with the hook, and any other result releases it. Without a hook the frame is
    // released.
    int r = ni.link && ni.link->screen ? ni.link->screen(m) : kScreenRelease;
    if (r >= 0 && r < kSockets) {
      Masked([&] {
        // Walking to the tail keeps frames in order of arrival.
        NetMessage** tail = &connblo[r].rxq;
        while (*tail) tail = &(*tail)->next;
        m->next = nullptr;
        *tail = m;
        return 0;
      });
    } else if (r != kScreenKept) {
      Nrelbuf(m);
    }
  }
}

void ArpUpkeep(int netno, uint32_t now) {
  for (NetConfEntry& e : netconf) {
    if (!e.valid || e.netno != netno) continue;
    // Only resolved, non-local entries without flag 0x01 expire, and an ARP_timeout of zero keeps
    // them for good.
    if (ARP_timeout && e.arp_state == 1 && !(e.flags & (0x01 | kConfLocal)) && now - e.tstamp > uint32_t(ARP_timeout))
      e.arp_state = 0;
    NetMessage* m = e.pending;
    if (m && now - m->tstamp > kPendingLimitMs) {
      // Unlinked before release, so the entry cannot point to a buffer that has been handed out
      // again. With pending_mark 251 the buffer is not released here.
      e.pending = nullptr;
      m->state = kMsgSent;
      if (e.pending_mark != 251) Nrelbuf(m);
    }
  }
}

const NetDataRow* LocalRow() { return NetHost ? NetHost : FindHostRow(localhostname); }

bool NameMatches(const NetInterface& ni, const char* name) {
  if (std::strcmp(name, "*") == 0) return true;
  return ni.confix < kNetConfRows && std::strcmp(name, netconf[ni.confix].alias) == 0;
}

bool IsPoolBuffer(const NetMessage* m) {
  for (int i = 0; i < BufCount; ++i)
    if (BufTable[i] == m) return true;
  return false;
}

}  // namespace

// --- interface start and stop ---------------------------------------------------

int Portinit(const char* name) {
  NetInterface& ni = nets[0];
  // Only a negative state may start. If the link's init fails, the state is unchanged and a later
  // call can try again.
  if (ni.state >= 0 || !NameMatches(ni, name)) return NE_NOROUTE;
  const NetDataRow* row = LocalRow();
  if (!row || !row->link || !row->link->init || ni.confix >= kNetConfRows) return NE_NOROUTE;
  ni.link = row->link;
  ni.driver = row->driver;
  ni.extra = row->extra ? row->extra : &ussNullTable;
  int r = ni.link->init(0, row->params, nullptr);
  if (r < 0) return r;
  // Set before the DHCP call, because NetTask ignores an interface whose state is not positive.
  ni.state = 1;
  DHCPinterfaceStarted();
  NetConfEntry& local = netconf[ni.confix];
  if (NonZero(local.ip) || !__DHCPget) return r;
  bInDHCP = 1;
  r = __DHCPget(0, DhcpLeaseTime);
  // Cleared before the result is tested, so a failed lease does not leave the broadcast filter in
  // DHCP mode.
  bInDHCP = 0;
  if (r < 0) return r;
  if (NetHost) std::memcpy(NetHost->ip, NewIP, 4);
  for (NetDataRow* h : {NetHost, NetGateway})
    if (h) std::memcpy(h->mask, NewMask, 4);
  std::memcpy(SystemMask, NewMask, 4);
  if (NetGateway) std::memcpy(NetGateway->ip, NewGateway, 4);
  // Has to follow the copy of NewIP, since it reads NetHost->ip.
  __GetHostGatewayIP();
  for (int i = 2; i < kNetConfRows; ++i) netconf[i].valid = 0;
  return r;
}

int Portterm(const char* name) {
  NetInterface& ni = nets[0];
  if (ni.state != 1 || !NameMatches(ni, name)) return 0;
  // The lease is given back before the link is shut, while the interface still works.
  if (NonZero(ni.dhcp_server) && __DHCPrelease) __DHCPrelease(0);
  if (ni.link && ni.link->shut) ni.link->shut(0);
  ni.state = -2;
  return 0;
}

// --- poll step ------------------------------------------------------------------

void NetTask(int netno) {
  uint32_t now = GetTimeTicks();
  // Zero marks an unset time in the supervision variables, so a real tick of 0 is moved to the
  // value just before it.
  if (now == 0) now = 0xFFFFFFFF;
  NetInterface& ni = nets[netno];
  if (ni.state <= 0) return;
  // Keeps a nested call, for instance from a hook, from running a second step; Portterm also does
  // nothing meanwhile.
  ni.state = -1;
  if (bAutoLink) {
    if (bEthernetLinkOk)
      SuperviseLinkUp(now);
    else
      SuperviseLinkDown(now);
  }
  // Must come before ReceiveFrames: a non-empty receive ring is its sign of traffic, and
  // ReceiveFrames empties the ring.
  if (MacTimeout || MacWdtTimeout) SuperviseSilence(ni, now);
  ReceiveFrames(netno);
  for (int c = 0; c < kSockets; ++c) {
    const ConnBlock& b = connblo[c];
    // This hook runs on each poll for a socket in use, so it has to bear repeated calls.
    if (b.use && b.netno == netno && b.proto && b.proto->shut) b.proto->shut(c);
  }
  ArpUpkeep(netno, now);
  // Test and send share one masked section, so an interrupt cannot change the queue between them.
  Masked([&] { return ni.tx_read != ni.tx_write && Dm9000_CanSendPacket() ? SendNextData(netno) : 0; });
  ni.state = 1;
}

int __SendArp(const uint8_t* ip) {
  const NetConfEntry& local = netconf[kLocalRow];
  std::memcpy(ArpTemplate + 38, ip, 4);
  std::memcpy(ArpTemplate + 28, local.ip, 4);
  std::memcpy(ArpTemplate + 22, local.eth, 6);
  std::memcpy(ArpTemplate + 6, local.eth, 6);
  return Dm9000_SendPacket_0(ArpTemplate, sizeof ArpTemplate);
}

int NetStart() {
  GetSavedIp(&host_ip);
  if (lhip("KR52TQS", &host_ip) < 0) {
    Print("lhip() fail\r\n");
    return -1;
  }
  // Portinit asks for a lease only if the local address is zero, so the saved one is wiped before
  // Ninit.
  if (bUseDhcp) ClearHostRows();
  if (Ninit() < 0) {
    Print("Ninit() failed! errno=%d\r\n", errno);
    return -3;
  }
  if (Portinit("*") < 0) {
    Print("Portinit() failed! errno=%d\r\n", errno);
    // Ninit had succeeded, so it is undone before the failure is returned.
    Nterm();
    return -4;
  }
  return 0;
}

// --- packet-buffer pool ---------------------------------------------------------

void Ninitbuf(int size, int count) {
  if (count > kPoolBuffers) count = kPoolBuffers;
  if (count < 0) count = 0;
  // Memory is allocated once; later calls ignore size and only relink the existing buffers, so a
  // larger count cannot grow the pool.
  if (!BufCount) {
    if (size < int(sizeof(NetMessage))) size = int(sizeof(NetMessage));
    for (int i = 0; i < count; ++i) {
      BufTable[i] = static_cast<NetMessage*>(farmalloc(uint32_t(size)));
      if (BufTable[i]) continue;
      Print("Out of memory for socket buffer\r\n");
      // All or nothing: a failure at buffer i frees the earlier ones, and BufCount stays 0 so that
      // a later call can try again.
      for (int k = 0; k < i; ++k) farfree(BufTable[k]);
      std::memset(BufTable, 0, sizeof BufTable);
      Nbufbase = Nfirstbuf = nullptr;
      return;
    }
    BufCount = count;
    rom_atexit(FreeBufPool);
  }
  Masked([&] {
    int n = count < BufCount ? count : BufCount;
    Nbufbase = Nfirstbuf = n ? BufTable[0] : nullptr;
    for (int i = 0; i < n; ++i) {
      NetMessage* m = BufTable[i];
      m->next = i + 1 < n ? BufTable[i + 1] : nullptr;
      m->tag = kTagFree;
      m->state = kMsgFree;
    }
    // Nothing the ring or the queue held survives the relink.
    for (NetInterface& ni : nets) ni.rx_read = ni.rx_write = ni.tx_read = ni.tx_write = 0;
    return 0;
  });
}

// Returns null when the pool is empty. Only the tag is changed; state still reads as the release
// left it.
NetMessage* Ngetbuf() {
  return Masked([&]() -> NetMessage* {
    NetMessage* m = Nfirstbuf;
    if (!m) return nullptr;
    Nfirstbuf = m->next;
    m->next = nullptr;
    m->tag = kTagInUse;
    return m;
  });
}

void Nrelbuf(NetMessage* m) {
  Masked([&] {
    // A second release, or a pointer that is no buffer of the pool, would
    // corrupt the free list.
    if (!m || m->tag == kTagFree || !IsPoolBuffer(m)) return 0;
    m->tag = kTagFree;
    m->state = kMsgFree;
    m->next = Nfirstbuf;
    Nfirstbuf = m;
    return 0;
  });
}

// Runs at the program's end, after the interface was shut: no platform call.
void FreeBufPool() {
  for (int i = 0; i < BufCount; ++i) farfree(BufTable[i]);
  std::memset(BufTable, 0, sizeof BufTable);
  // With the count at zero, Ninitbuf would allocate afresh.
  BufCount = 0;
  Nbufbase = Nfirstbuf = nullptr;
}

void NcheckBuffer() {
  int free_ = 0, alloc = 0, wack = 0, release = 0, other = 0;
  for (int i = 0; i < BufCount; ++i) {
    switch (BufTable[i]->tag) {
      case kTagFree:
        ++free_;
        break;
      case kTagInUse:
        ++alloc;
        break;
      case kTagRetx:
        ++wack;
        break;
      case kTagRelease:
        ++release;
        break;
      default:
        ++other;
    }
  }
  Print("<bFREE=%d,bALLOC=%d,bWACK=%d,bRELEASE=%d,Other(Error)=%d>\r\n", free_, alloc, wack, release, other);
  int listed = 0, bad = 0;
  // The bound ends the walk even if the list loops: it stops after BufCount + 1 nodes, so a total
  // above BufCount reveals a cycle.
  for (NetMessage* m = Nfirstbuf; m && listed + bad <= BufCount; m = m->next) (m->tag == kTagFree ? listed : bad)++;
  Print("<Check free list:Free buffer=%d,Error buffer=%d>\r\n", listed, bad);
}
