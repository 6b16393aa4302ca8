/*
 * Judges received frames by their header bytes and keeps the lists those judgements rest on. Each
 * list is a packed array with a count: adding appends, and deleting moves the last entry into the
 * gap, so order is not kept. The check functions return nonzero to accept and take no lock, while
 * the calls that change a list do so under Masked. The local address is a private copy that
 * __GetHostGatewayIP must refresh after the address changes.
 */
#include "net/filters.h"

#include <cstring>

#include "net/hosttable.h"
#include "platform/cpu.h"
#include "settings/eepsettings.h"

IpFilterEntry IpFilterTable[10];
int16_t IpFilterNumber;
uint8_t MasterIp[4];
uint8_t MacFilterTable[8][6];
int16_t MacFilterNumber;
uint16_t UdpPortFilterTable[10];
int16_t UdpPortFilterNumber;
uint8_t FilterLocalIp[4];
int16_t bInDHCP;
int16_t bDhcpWaiting;

namespace {

constexpr int kMaxIpFilters = 9;  // room for 10, nine used
constexpr int kMaxMacFilters = 8;
constexpr int kMaxUdpPorts = 10;
// Offsets count from the start of the Ethernet frame: 14 header bytes, then IP. The UDP port at 36
// is 14 + 20 + 2, which presumes an IP header without options.
constexpr int kOffSrcMac = 6, kOffType = 12, kOffProto = 23, kOffSrcIp = 26, kOffDstIp = 30, kOffUdpDst = 36,
              kOffArpTarget = 38;

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
bool IsIp4(const uint8_t* h) { return Be16(h + kOffType) == 0x0800; }

// The list calls change their lists with interrupts masked: the receive
// interrupt reads them.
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

bool IsNetmask(uint32_t b) { return (~b & (~b + 1)) == 0; }  // ones, then zeros only

IpFilterEntry MakeEntry(const uint8_t* a, const uint8_t* b) {
  IpFilterEntry e{};
  uint32_t av = Be32(a), bv = Be32(b);
  if (IsNetmask(bv)) {
    e.kind = kIpFilterSubnet;
    PutBe32(e.first, av & bv);
    std::memcpy(e.second, b, 4);
  } else if (av == bv) {
    e.kind = kIpFilterHost;
    std::memcpy(e.first, a, 4);
    std::memcpy(e.second, a, 4);
  } else {
    e.kind = kIpFilterRange;
    // The ends may come in either order; sorting them also lets a delete with swapped ends find
    // the entry.
    uint32_t lo = av < bv ? av : bv, hi = av < bv ? bv : av;
    std::memcpy(e.first, &lo, 4);  // host byte order
    std::memcpy(e.second, &hi, 4);
  }
  return e;
}

bool Matches(const IpFilterEntry& e, const uint8_t* src) {
  uint32_t s = Be32(src);
  switch (e.kind) {
    case kIpFilterHost:
      return std::memcmp(src, e.first, 4) == 0;
    case kIpFilterRange: {
      uint32_t lo, hi;
      std::memcpy(&lo, e.first, 4);
      std::memcpy(&hi, e.second, 4);
      return s >= lo && s <= hi;
    }
    case kIpFilterSubnet:
      return (s & Be32(e.second)) == Be32(e.first);
  }
  return false;
}

int FindMac(const uint8_t* mac) {
  for (int i = 0; i < MacFilterNumber; ++i)
    if (std::memcmp(MacFilterTable[i], mac, 6) == 0) return i;
  return -1;
}

int FindUdpPort(uint16_t net_port) {
  for (int i = 0; i < UdpPortFilterNumber; ++i)
    if (UdpPortFilterTable[i] == net_port) return i;
  return -1;
}

// Port 4001 is 0x0FA1 and becomes 0xA10F, which a little-endian CPU stores as 0F A1, the order in
// the packet.
uint16_t NetPort(uint16_t port) { return uint16_t(port << 8 | port >> 8); }

// A destination that is the broadcast address of the local subnet.
bool IsSubnetBroadcast(const uint8_t* dst) {
  uint32_t d = Be32(dst), mask = Be32(SystemMask), local = Be32(FilterLocalIp);
  return (d & mask) == (local & mask) && (d | mask) == 0xFFFFFFFF;
}

}  // namespace

int CheckBroadcastPacket(int, const uint8_t* h) {
  if (Be16(h + kOffType) == 0x0806) {
    // Portinit sets bInDHCP while it obtains a lease, when FilterLocalIp may not yet hold the new
    // address.
    if (bInDHCP) return 0;
    return std::memcmp(h + kOffArpTarget, FilterLocalIp, 4) == 0;
  }
  if (!IsIp4(h) || h[kOffProto] != 17) return 0;
  if (bInDHCP && Be16(h + kOffUdpDst) != 68) return 0;
  // Tested ahead of bAcceptBroadcast and the port list, so awaited DHCP replies arrive even with
  // broadcasts switched off.
  if (bDhcpWaiting && Be16(h + kOffUdpDst) == 68) return 1;
  const uint8_t* dst = h + kOffDstIp;
  if (std::memcmp(dst, FilterLocalIp, 4) == 0) return 1;
  if (!bAcceptBroadcast) return 0;
  if (Be32(dst) != 0xFFFFFFFF && !IsSubnetBroadcast(dst)) return 0;
  // An empty port list means no restriction, not a block.
  if (UdpPortFilterNumber == 0) return 1;
  uint16_t port;
  std::memcpy(&port, h + kOffUdpDst, 2);
  return FindUdpPort(port) >= 0;
}

int CheckMacFilter(int, const uint8_t* h) { return FindMac(h + kOffSrcMac) >= 0; }

int CheckIpFilter(int, const uint8_t* h) {
  // ARP and other non-IPv4 frames have no IPv4 source at this offset, so they pass.
  if (!IsIp4(h)) return 1;
  const uint8_t* src = h + kOffSrcIp;
  // An all-zero MasterIp counts as unset. Otherwise that host passes whatever the list says; with
  // an empty list, other IPv4 sources are refused.
  if (Be32(MasterIp) && std::memcmp(src, MasterIp, 4) == 0) return 1;
  for (int i = 0; i < IpFilterNumber; ++i)
    if (Matches(IpFilterTable[i], src)) return 1;
  return 0;
}

// Duplicates are not looked for, unlike in the MAC and port lists: adding a pair twice takes two
// slots and needs two deletes.
int IpFilter_Add(const uint8_t* a, const uint8_t* b) {
  return Masked([&] {
    if (IpFilterNumber >= kMaxIpFilters) return -1;
    IpFilterTable[IpFilterNumber++] = MakeEntry(a, b);
    return 0;
  });
}

int IpFilter_Delete(const uint8_t* a, const uint8_t* b) {
  IpFilterEntry e = MakeEntry(a, b);
  return Masked([&] {
    for (int i = 0; i < IpFilterNumber; ++i) {
      // Comparing whole entries works because the struct is packed and MakeEntry fills it the same
      // way for the same pair.
      if (std::memcmp(&IpFilterTable[i], &e, sizeof e) != 0) continue;
      IpFilterTable[i] = IpFilterTable[--IpFilterNumber];
      return 0;
    }
    return -1;
  });
}

// Deleting shifts indexes: with four entries, deleting 1 puts entry 3 in its place. A loop that
// deletes by index should run downwards.
int IpFilter_DeleteByIdx(int n) {
  return Masked([&] {
    if (n < 0 || n >= IpFilterNumber) return -1;
    IpFilterTable[n] = IpFilterTable[--IpFilterNumber];
    return 0;
  });
}

int IpFilter_GetFilter(int n, IpFilterEntry* dst) {
  if (n < 0 || n >= IpFilterNumber) return -1;
  *dst = IpFilterTable[n];
  return 0;
}

int IpFilter_GetFilterNumber() { return IpFilterNumber; }

void IpFilter_ClearAll() {
  Masked([&] {
    IpFilterNumber = 0;
    // Masked stores the result in a variable, so the lambda has to return some value.
    return 0;
  });
}

int AddUdpPortFilter(uint16_t port) {
  return Masked([&] {
    // The room check precedes the duplicate check, so a full list answers -1 even for a port it
    // already holds.
    if (UdpPortFilterNumber >= kMaxUdpPorts) return -1;
    if (FindUdpPort(NetPort(port)) >= 0) return 1;
    UdpPortFilterTable[UdpPortFilterNumber++] = NetPort(port);
    return 0;
  });
}

int DeleteUdpPortFilter(uint16_t port) {
  return Masked([&] {
    int i = FindUdpPort(NetPort(port));
    if (i < 0) return -1;
    UdpPortFilterTable[i] = UdpPortFilterTable[--UdpPortFilterNumber];
    return 0;
  });
}

int AddMacFilter(const uint8_t* mac) {
  return Masked([&] {
    if (MacFilterNumber >= kMaxMacFilters) return -1;
    if (FindMac(mac) >= 0) return 1;
    std::memcpy(MacFilterTable[MacFilterNumber++], mac, 6);
    return 0;
  });
}

int DeleteMacFilter(const uint8_t* mac) {
  return Masked([&] {
    int i = FindMac(mac);
    if (i < 0) return -1;
    std::memcpy(MacFilterTable[i], MacFilterTable[--MacFilterNumber], 6);
    return 0;
  });
}

void __GetHostGatewayIP() {
  if (NetHost) std::memcpy(FilterLocalIp, NetHost->ip, 4);
}
