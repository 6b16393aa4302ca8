// The module's Ethernet on the controller model: stack started on a static
// address (192.168.1.5/24, gateway 192.168.1.1), the kit's link module's
// receive entry replaced by one that records every frame NetTask hands over.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "board/eeprom.h"
#include "net/bufpool.h"
#include "net/dm9000.h"
#include "net/filters.h"
#include "net/hosttable.h"
#include "net/link.h"
#include "platform/board.h"
#include "platform/devices/dm9000.h"
#include "platform/devices/eeprom.h"
#include "platform/rom_board.h"
#include "settings/eepsettings.h"

namespace ethtest {

using Bytes = std::vector<uint8_t>;

inline const uint8_t kPeerMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline const uint8_t kLocalIp[4] = {192, 168, 1, 5};
inline const uint8_t kGatewayIp[4] = {192, 168, 1, 1};
inline const uint8_t kPeerIp[4] = {192, 168, 1, 9};

// Built into vectors of their final size: growing ones makes GCC 12's
// optimised builds warn falsely (-Warray-bounds).
inline Bytes Eth(const uint8_t* dst, const uint8_t* src, uint16_t type, const Bytes& payload) {
  // A bare frame: 14 header bytes and the payload, with no padding and no CRC. Payloads under 46
  // bytes therefore stay shorter than the 60 bytes of the shortest frame on the wire.
  Bytes f(14 + payload.size());
  std::copy(dst, dst + 6, f.begin());
  std::copy(src, src + 6, f.begin() + 6);
  f[12] = uint8_t(type >> 8);
  f[13] = uint8_t(type);
  std::copy(payload.begin(), payload.end(), f.begin() + 14);
  return f;
}

// frag is the whole flags-and-offset word: 0x2000 is "more fragments", the low 13 bits count units
// of 8 bytes. The identification is fixed at 1, so fragments made by separate calls belong to one
// datagram.
inline Bytes Ip4(uint8_t proto, const uint8_t* src, const uint8_t* dst, uint16_t frag, const Bytes& l4) {
  size_t total = 20 + l4.size();
  Bytes h(total);
  const uint8_t head[12] = {
      0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, uint8_t(frag >> 8), uint8_t(frag), 64, proto, 0, 0};
  std::copy(head, head + 12, h.begin());
  std::copy(src, src + 4, h.begin() + 12);
  std::copy(dst, dst + 4, h.begin() + 16);
  uint32_t s = 0;
  // Summed while bytes 10 and 11 are still zero. For Udp() with its default 18 bytes from kPeerIp
  // to kLocalIp the sum is 0x2089E; folding the carry gives 0x08A0, and its complement 0xF75F is
  // stored.
  for (size_t i = 0; i < 20; i += 2) s += uint32_t(h[i] << 8 | h[i + 1]);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  h[10] = uint8_t(~s >> 8), h[11] = uint8_t(~s);
  std::copy(l4.begin(), l4.end(), h.begin() + 20);
  return h;
}

// A UDP header without checksum and n bytes of data.
inline Bytes Udp(uint16_t sport, uint16_t dport, size_t n = 18) {
  // The length field counts the header too. The default n of 18 gives 26, which with the 20-byte
  // IP and 14-byte Ethernet headers makes exactly 60 bytes.
  size_t len = 8 + n;
  Bytes u(len, 0xA5);
  const uint8_t head[8] = {
      uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), uint8_t(len >> 8), uint8_t(len), 0, 0};
  std::copy(head, head + 8, u.begin());
  return u;
}

inline Bytes Arp(uint16_t op, const uint8_t* sender_mac, const uint8_t* sender_ip, const uint8_t* target_ip) {
  // ARP itself takes 28 bytes; the zeros behind it fill the shortest Ethernet payload, so Eth()
  // around it gives 60 bytes. The target's hardware address, bytes 18 to 23, stays zero also in
  // replies.
  Bytes a(46, 0);
  const uint8_t head[8] = {0x00, 0x01, 0x08, 0x00, 6, 4, uint8_t(op >> 8), uint8_t(op)};
  std::copy(head, head + 8, a.begin());
  std::copy(sender_mac, sender_mac + 6, a.begin() + 8);
  std::copy(sender_ip, sender_ip + 4, a.begin() + 14);
  std::copy(target_ip, target_ip + 4, a.begin() + 24);
  return a;
}

// Tests call Start() themselves, so they can set options, hooks and globals first. The board is
// declared before the devices that refer to it and is thus destroyed after them.
struct EthFixture : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  vb::Eeprom24& eeprom = board.add_device<vb::Eeprom24>("");
  std::unique_ptr<vb::Dm9000> eth;
  std::vector<Bytes> received;
  ProtocolTable link{};
  bool started = false;
  // The screen entry is a plain function without a context argument, so Screen finds its fixture
  // here. Start sets it before a frame can arrive.
  static inline EthFixture* current = nullptr;

  static int Screen(NetMessage* m) {
    // mlen counts the kMsgHead bytes in front of the frame as well. The bytes are copied because
    // the result kScreenRelease gives the buffer back to the pool.
    current->received.emplace_back(m->frame, m->frame + (m->mlen - kMsgHead));
    return kScreenRelease;
  }

  // A failed ASSERT leaves only Start, not the calling test; started is then still false and
  // TearDown skips Nterm.
  void Start(vb::Dm9000::Options opt = {}) {
    current = this;
    eth = std::make_unique<vb::Dm9000>(board, opt);
    rom.power_up();
    _EE_Init(128, 26, 3, 2, 1);
    const uint8_t eid[6] = {0x12, 0x34, 0x56, 0x0A, 0x1B, 0x2C};
    SetEid(eid);
    SetGateway(kGatewayIp);
    IpAndMask rec = {{192, 168, 1, 5}, {255, 255, 255, 0}};
    // lhip fills the host rows from the Ethernet address and gateway set just above, so it comes
    // after them and before the interface opens.
    ASSERT_EQ(lhip("KR52TQS", &rec), 0);
    ASSERT_EQ(Ninit(), 0);
    ASSERT_GE(Portinit("*"), 0);
    started = true;
    // A copy with one entry changed, so the module's own table stays as it is for tests that point
    // nets[0].link back at it.
    link = ussEthernetTable;
    link.screen = Screen;
    nets[0].link = &link;
  }

  void TearDown() override {
    // The stack keeps its state in globals that outlive the fixture, so whatever a test may have
    // changed is put back here. A test that changes another global has to restore it itself or add
    // it to this list.
    if (started) Nterm();
    bInDHCP = 0;
    bAcceptBroadcast = 0;
    // The two transfer routines and bBus16 belong together: word access goes with a 16-bit bus.
    Dm9000_ReadPacketData = Dm9000_ReadWords;
    Dm9000_WritePacketData = Dm9000_WriteWords;
    bBus16 = 1;
    bAutoLink = 1;
    MacTimeout = 10000, MacWdtTimeout = 0, MacRxTimeout = 0, tAutoArpToGateway = 0;
    ttLastPacket = ttWdtLastPacket = ttLastMacRx = ttMacRx = 0;
    ArpRequestCnt = 0, LinkState = 0, LinkResetCycles = 0, LastAutoArpTick = 0;
    IpFilter_ClearAll();
    MacFilterNumber = UdpPortFilterNumber = 0;
    std::memset(MasterIp, 0, 4);
    current = nullptr;
  }

  const uint8_t* Mac() const { return nets[0].hwaddr; }

  // Board time passes (the controller's interrupt runs), then one NetTask.
  void Run(vb::Time dt = 2 * vb::kMs) {
    board.run_until(board.now() + dt);
    NetTask(0);
  }

  // A frame straight into the controller's memory with the given status.
  void InjectRaw(const Bytes& frame, uint8_t rsr = 0) {
    Bytes data = frame;
    data.insert(data.end(), 4, 0xCC);  // CRC
    ASSERT_TRUE(eth->inject_raw(1, rsr, uint16_t(data.size()), data));
  }

  Bytes UdpTo(const uint8_t* dst_mac, const uint8_t* dst_ip, uint16_t port) const {
    return Eth(dst_mac, kPeerMac, 0x0800, Ip4(17, kPeerIp, dst_ip, 0, Udp(1234, port)));
  }

  // The bound ends the walk if the list has become a ring; the result is then kPoolBuffers + 1,
  // which no intact pool can give.
  int FreeBuffers() const {
    int n = 0;
    for (NetMessage* m = Nfirstbuf; m && n <= kPoolBuffers; m = m->next) ++n;
    return n;
  }

  // A pool buffer filled as if for sending, or null when the pool is empty. The frame has to fit
  // the buffer, and mlen includes kMsgHead just as Screen expects it.
  NetMessage* Message(const Bytes& frame, uint16_t tag = kTagRelease) {
    NetMessage* m = Ngetbuf();
    if (!m) return nullptr;
    std::memcpy(m->frame, frame.data(), frame.size());
    m->mlen = uint16_t(kMsgHead + frame.size());
    m->netno = 0;
    m->tag = tag;
    return m;
  }
};

}  // namespace ethtest
