// The Ethernet driver on the controller model: what reaches NetTask, what the
// controller sends, and the driver's recovery paths.
#include <gtest/gtest.h>

#include "eth_fixture.h"
#include "board/lib.h"
#include "platform/cpu.h"
#include "platform/rom.h"

namespace ethtest {
namespace {

using DriverTest = EthFixture;

// A frame that always passes: a unicast ARP reply to the module.
Bytes Marker(const EthFixture& f) {
  Bytes m = Eth(f.Mac(), kPeerMac, 0x0806, Arp(2, kPeerMac, kPeerIp, kLocalIp));
  m.back() = 0x5A;
  return m;
}

// One row of the receive table: how the frame is built, what status the controller reports with
// it, how the driver is set, and whether the frame should reach NetTask.
struct FrameCase {
  const char* name;
  vb::EthChip chip;
  int size;             // frame length without CRC (raw cases), 0: as built
  uint8_t rsr;          // status in controller memory
  bool broadcast_mac;   // addressed to FF:FF:FF:FF:FF:FF (status bit 6)
  int kind;             // 0 ARP for us, 1 ARP for another host, 2 UDP, 3 ICMP, 4 IGMP
  uint16_t frag;        // IPv4 flags and fragment offset
  bool zero_source;
  bool in_dhcp;
  bool accept_broadcast;
  bool passes;
};

Bytes Build(const EthFixture& f, const FrameCase& c) {
  const uint8_t* dst = c.broadcast_mac ? kBroadcastMac : f.Mac();
  static const uint8_t zero[6] = {};
  const uint8_t* src = c.zero_source ? zero : kPeerMac;
  // The first four bytes of the broadcast Ethernet address double as the IP address
  // 255.255.255.255.
  const uint8_t* dst_ip = c.broadcast_mac ? kBroadcastMac : kLocalIp;
  Bytes frame;
  switch (c.kind) {
    case 0:
      frame = Eth(dst, src, 0x0806, Arp(1, kPeerMac, kPeerIp, kLocalIp));
      break;
    case 1:
      frame = Eth(dst, src, 0x0806, Arp(1, kPeerMac, kPeerIp, kGatewayIp));
      break;
    case 2:
      frame = Eth(dst, src, 0x0800, Ip4(17, kPeerIp, dst_ip, c.frag, Udp(1234, 52520)));
      break;
    case 3:
      frame = Eth(dst, src, 0x0800, Ip4(1, kPeerIp, dst_ip, c.frag, Bytes(28, 0)));
      break;
    default:
      frame = Eth(dst, src, 0x0800, Ip4(2, kPeerIp, dst_ip, c.frag, Bytes(28, 0)));
  }
  // Cuts or extends the built frame to the exact length of a boundary case; new bytes are 0x33.
  if (c.size) frame.resize(size_t(c.size), 0x33);
  return frame;
}

class FrameTable : public EthFixture, public ::testing::WithParamInterface<FrameCase> {};

// Each frame is put into controller memory with a chosen status and followed by the marker. A
// refused frame must still be stepped over by its exact length, or the driver would lose its place
// and the marker would not arrive intact.
TEST_P(FrameTable, DriverPassesOrSkipsAndKeepsItsPlaceInMemory) {
  const FrameCase& c = GetParam();
  Start({c.chip});
  bInDHCP = c.in_dhcp;
  bAcceptBroadcast = c.accept_broadcast;
  Bytes frame = Build(*this, c);
  InjectRaw(frame, uint8_t(c.rsr | (c.broadcast_mac ? 0x40 : 0)));
  InjectRaw(Marker(*this));
  Run();
  std::vector<Bytes> want;
  if (c.passes) want.push_back(frame);
  want.push_back(Marker(*this));
  EXPECT_EQ(received, want);
}

constexpr auto D0 = vb::EthChip::DM9000;
constexpr auto D3 = vb::EthChip::DM9003;
// The length limits are tested on both sides: 59 and 60, 1516 and 1517. The same alignment status
// stops a frame on one chip and not on the other. For ICMP, the more-fragments flag (0x2000) or
// any offset means refusal, while don't-fragment (0x4000) passes.
INSTANTIATE_TEST_SUITE_P(
    Driver, FrameTable,
    ::testing::Values(
        FrameCase{"Sixty", D0, 60, 0, false, 0, 0, false, false, false, true},
        FrameCase{"FiftyNine", D0, 59, 0, false, 0, 0, false, false, false, false},
        FrameCase{"FullBuffer", D0, 1516, 0, false, 2, 0, false, false, false, true},
        FrameCase{"TooLong", D0, 1517, 0, false, 2, 0, false, false, false, false},
        FrameCase{"Dm9000CrcError", D0, 0, 0x02, false, 2, 0, false, false, false, false},
        FrameCase{"Dm9000Runt", D0, 0, 0x80, false, 2, 0, false, false, false, false},
        FrameCase{"Dm9000AlignmentError", D0, 0, 0x04, false, 2, 0, false, false, false, false},
        FrameCase{"Dm9003IgnoresAlignment", D3, 0, 0x04, false, 2, 0, false, false, false, true},
        FrameCase{"Dm9003FifoOverflow", D3, 0, 0x01, false, 2, 0, false, false, false, false},
        FrameCase{"ArpBroadcastForUs", D0, 0, 0, true, 0, 0, false, false, false, true},
        FrameCase{"ArpBroadcastForAnother", D0, 0, 0, true, 1, 0, false, false, false, false},
        FrameCase{"UdpBroadcastRefused", D0, 0, 0, true, 2, 0, false, false, false, false},
        FrameCase{"UdpBroadcastAccepted", D0, 0, 0, true, 2, 0, false, false, true, true},
        FrameCase{"ZeroSource", D0, 0, 0, false, 2, 0, true, false, false, false},
        FrameCase{"UnicastIpv4InDhcp", D0, 0, 0, false, 2, 0, false, true, false, false},
        FrameCase{"UnicastArpInDhcp", D0, 0, 0, false, 0, 0, false, true, false, true},
        FrameCase{"IcmpMoreFragments", D0, 0, 0, false, 3, 0x2000, false, false, false, false},
        FrameCase{"IcmpOffsetOne", D0, 0, 0, false, 3, 0x0001, false, false, false, false},
        FrameCase{"IcmpDontFragment", D0, 0, 0, false, 3, 0x4000, false, false, false, true},
        FrameCase{"OtherIpProtocol", D0, 0, 0, false, 4, 0, false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, FullSizeFrameFillsTheBufferToItsLastByte) {
  Start();
  Bytes frame = UdpTo(Mac(), kLocalIp, 7);
  frame.resize(1516);
  // The last byte differs from the filling, so a copy that stops one byte short is noticed.
  frame.back() = 0xE7;
  InjectRaw(frame);
  link.screen = [](NetMessage* m) {
    EXPECT_EQ(m->mlen, kMsgSize);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(m)[kMsgSize - 1], 0xE7);
    // The lambda captures nothing and reaches the fixture through current. The one-byte entry only
    // records that a frame came; the message itself is given back by the return value.
    current->received.emplace_back(1, 0);
    return kScreenRelease;
  };
  Run();
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(DriverTest, ControllerFiltersAndChecksumsBeforeTheDriver) {
  Start();
  // Another station's unicast and a datagram with a broken header checksum
  // never reach controller memory; broadcasts pass the hash bit.
  uint8_t other[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
  EXPECT_FALSE(eth->inject(UdpTo(other, kLocalIp, 9)));
  Bytes bad = UdpTo(Mac(), kLocalIp, 9);
  // Byte 24 is the first byte of the IPv4 header checksum: 14 bytes of Ethernet header plus offset
  // 10.
  bad[24] ^= 0xFF;
  EXPECT_FALSE(eth->inject(bad));
  EXPECT_TRUE(eth->inject(Eth(kBroadcastMac, kPeerMac, 0x0806, Arp(1, kPeerMac, kPeerIp, kLocalIp))));
  EXPECT_TRUE(eth->inject(UdpTo(Mac(), kLocalIp, 9)));
  Run();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1], UdpTo(Mac(), kLocalIp, 9));
}

TEST_F(DriverTest, OddLengthsKeepTheWordAlignedLayout) {
  Start();
  // An odd frame is followed by a filler byte in memory. The three frames use the same controller
  // one after another, so a filler that was not skipped would spoil the next one.
  for (size_t n : {61u, 333u, 1515u}) {
    Bytes f = UdpTo(Mac(), kLocalIp, 9);
    f.resize(n, uint8_t(n));
    ASSERT_TRUE(eth->inject(f));
    Run();
    ASSERT_EQ(received.size(), 1u) << n;
    EXPECT_EQ(received[0], f) << n;
    received.clear();
  }
}

TEST_F(DriverTest, BadReadyByteOrLengthReinitialisesTheController) {
  Start();
  uint16_t inits = Reset8019;
  for (int bad_length : {0, 1}) {
    int resets = eth->software_resets();
    if (bad_length)
      ASSERT_TRUE(eth->inject_raw(1, 0, 1600, Bytes(64, 0)));
    else
      ASSERT_TRUE(eth->inject_raw(2, 0, 64, Bytes(64, 0)));
    Run();
    EXPECT_GT(eth->software_resets(), resets);
    EXPECT_TRUE(received.empty());
    // The controller receives again after its init.
    ASSERT_TRUE(eth->inject(Marker(*this)));
    Run();
    ASSERT_EQ(received.size(), 1u);
    received.clear();
  }
  EXPECT_EQ(Reset8019, inits);  // re-inits are not driver inits
}

TEST_F(DriverTest, RingFullOrPoolEmptyLosesTheFrameAndCountsIt) {
  Start();
  std::vector<NetMessage*> held;
  while (NetMessage* m = Ngetbuf()) held.push_back(m);
  ASSERT_TRUE(eth->inject(Marker(*this)));
  Run();
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(nets[0].lost_rx, 1u);
  // With the buffers back, the next frame must arrive: a lost frame must not stop reception.
  for (NetMessage* m : held) Nrelbuf(m);
  ASSERT_TRUE(eth->inject(Marker(*this)));
  Run();
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(DriverTest, TransmitQueueDirectSendQueueFullAndOrder) {
  Start();
  eth->stall_tx(true);
  std::vector<NetMessage*> msgs;
  // Seventeen messages cover every outcome: one sent directly, fifteen queued and one refused. The
  // number in the first payload byte later proves the order.
  for (int i = 0; i < 17; ++i) {
    Bytes f = Eth(kPeerMac, Mac(), 0x0800, Bytes(46, uint8_t(i)));
    msgs.push_back(Message(f));
  }
  EXPECT_EQ(Dm9000_QueuePacket(0, msgs[0]), 1);  // idle and empty: at once
  EXPECT_EQ(msgs[0]->state, kMsgSent);
  for (int i = 1; i <= 15; ++i) EXPECT_EQ(Dm9000_QueuePacket(0, msgs[size_t(i)]), 0) << i;
  EXPECT_EQ(Dm9000_QueuePacket(0, msgs[16]), NE_NOBUF);
  EXPECT_EQ(msgs[16]->state, kMsgSent);
  EXPECT_EQ(nets[0].lost_tx, 1u);
  // These two were never queued, so the test releases them. The driver releases the fifteen queued
  // ones after sending, which the full pool at the end confirms.
  Nrelbuf(msgs[0]);
  Nrelbuf(msgs[16]);
  eth->stall_tx(false);
  for (int i = 0; i < 50 && eth->sent().size() < 16; ++i) Run(vb::kMs);
  ASSERT_EQ(eth->sent().size(), 16u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(eth->sent()[i][14], uint8_t(i)) << i;
  EXPECT_EQ(FreeBuffers(), kPoolBuffers);  // released once transmitted
}

TEST_F(DriverTest, WithdrawnMessageIsSkippedAndTheQueueMovesOn) {
  Start();
  eth->stall_tx(true);
  NetMessage* first = Message(Eth(kPeerMac, Mac(), 0x0800, Bytes(46, 1)));
  NetMessage* kept = Message(Eth(kPeerMac, Mac(), 0x0800, Bytes(46, 2)), kTagRetx);
  NetMessage* last = Message(Eth(kPeerMac, Mac(), 0x0800, Bytes(46, 3)));
  ASSERT_EQ(Dm9000_QueuePacket(0, first), 1);
  ASSERT_EQ(Dm9000_QueuePacket(0, kept), 0);
  ASSERT_EQ(Dm9000_QueuePacket(0, last), 0);
  // A message whose state changed while it was queued no longer belongs to the driver.
  kept->state = 99;  // the kit takes it back
  int16_t read = nets[0].tx_read;
  // The call sends nothing but moves the read index one place on, wrapping at the ring size.
  // Without that step the messages behind the withdrawn one would never be sent.
  EXPECT_EQ(SendNextData(0), 0);
  EXPECT_EQ(nets[0].tx_read, (read + 1) % kNetRingSize);
  EXPECT_EQ(kept->tag, kTagRetx);
  eth->stall_tx(false);
  for (int i = 0; i < 20 && eth->sent().size() < 2; ++i) Run(vb::kMs);
  ASSERT_EQ(eth->sent().size(), 2u);
  EXPECT_EQ(eth->sent()[1][14], 3);
  Nrelbuf(first);
  // The driver did not release the withdrawn message, so the test does.
  Nrelbuf(kept);
}

TEST_F(DriverTest, ShortFramesArePaddedAndChecksumsInserted) {
  Start();
  Bytes f = Eth(kPeerMac, Mac(), 0x0800, Ip4(17, kLocalIp, kPeerIp, 0, Udp(68, 67, 2)));
  NetMessage* m = Message(f);
  ASSERT_EQ(Dm9000_QueuePacket(0, m), 1);
  Nrelbuf(m);
  Run();
  ASSERT_EQ(eth->sent().size(), 1u);
  const Bytes& out = eth->sent()[0];
  ASSERT_EQ(out.size(), 60u);
  // Byte 40 is 14 bytes of Ethernet, 20 of IPv4 and 6 into the UDP header. Either byte of a valid
  // checksum may be zero, so one that is not is enough.
  EXPECT_TRUE(out[40] || out[41]);  // the UDP checksum, from the controller
  EXPECT_EQ(out[59], 0);
}

TEST_F(DriverTest, InterruptBetweenRegisterSelectAndDataKeepsTheSelection) {
  Start();
  // With interrupts off, the frame's interrupt stays pending until the register has been selected.
  // The handler then selects registers of its own and has to put this selection back, or the read
  // below would return another register.
  disable();
  ASSERT_TRUE(eth->inject(Marker(*this)));
  outp(uint16_t(nets[0].port), 0x28);  // VIDL
  enable();                             // the receive interrupt runs here
  uint8_t vid = inp(uint16_t(nets[0].port + 1));
  EXPECT_EQ(vid, 0x46);
  Run();
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(DriverTest, InterruptRunsAtTheRomInputLevelTriggeredWithSpecificEoi) {
  Start();
  EXPECT_EQ(nets[0].irno, 2);
  EXPECT_EQ(nets[0].port, 0x303);
  EXPECT_EQ(inpw(0xFF3C), 0x17);  // INT2: level, unmasked, priority 7
  // Seven frames exceed one interrupt's share of five. The two left over come in with the eighth,
  // which makes 8 received in all.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(eth->inject(Marker(*this)));
  uint32_t before = Dm9000_InterruptCnt;
  Run();
  // Five frames per interrupt, the rest waits for the next receive interrupt.
  EXPECT_EQ(received.size(), 5u);
  EXPECT_EQ(inpw(0xFF2C) & (1u << 5), 0u);  // not left in service
  ASSERT_TRUE(eth->inject(Marker(*this)));
  Run();
  EXPECT_EQ(received.size(), 8u);
  EXPECT_GE(Dm9000_InterruptCnt - before, 2u);
}

TEST_F(DriverTest, EightBitBusMovesFramesBothWays) {
  Start({vb::EthChip::DM9000, false});
  EXPECT_EQ(bBus16, 0);
  Bytes in = UdpTo(Mac(), kLocalIp, 9);
  // An odd length also checks that no filler byte is expected when memory is read byte by byte.
  in.resize(101, 0x77);
  ASSERT_TRUE(eth->inject(in));
  Run();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], in);
  // The write routine goes byte by byte too: a word cycle on this bus would
  // lose every high byte.
  Bytes out = Eth(kPeerMac, Mac(), 0x88B5, Bytes(50, 0));
  // Every payload byte has its own value, so a lost or swapped byte shows in the comparison.
  for (size_t i = 14; i < out.size(); ++i) out[i] = uint8_t(i);
  NetMessage* m = Message(out);
  ASSERT_EQ(Dm9000_QueuePacket(0, m), 1);
  Nrelbuf(m);
  Run();
  ASSERT_EQ(eth->sent().size(), 1u);
  EXPECT_EQ(eth->sent()[0], out);
}

TEST_F(DriverTest, PhyAccessAndResetModes) {
  Start();
  EXPECT_EQ(Dm9000_ReadPhy(2), 0x0181);
  EXPECT_EQ(eth->phy(27), 0xE100);
  int restarts = eth->phy_restarts();
  // Mode 3 leaves the PHY alone. Modes 0, 1 and 2 each set register 20 and restart it once, hence
  // the three restarts at the end.
  Mac_ResetPhy(3);
  EXPECT_EQ(eth->phy_restarts(), restarts);
  const uint16_t want[3] = {0x00, 0x10, 0x30};
  for (int mode : {0, 1, 2}) {
    Mac_ResetPhy(mode);
    EXPECT_EQ(eth->phy(20), want[mode]);
  }
  EXPECT_EQ(eth->phy_restarts(), restarts + 3);
}

TEST_F(DriverTest, LinkChangeInterruptFollowsTheCable) {
  Start();
  EXPECT_EQ(bEthernetLinkOk, 1);
  eth->set_carrier(false);
  Run();
  EXPECT_EQ(bEthernetLinkOk, 0);
  eth->set_carrier(true);
  // The link is reported only after auto-negotiation has finished, so the wait covers that time
  // and 10 ms more.
  Run(vb::Dm9000::kAutoNegTime + 10 * vb::kMs);
  EXPECT_EQ(bEthernetLinkOk, 1);
  EXPECT_EQ(Ethernet_LinkSpeed, 100);
}

TEST_F(DriverTest, RomDescriptorMarkerB8GivesTheDefaultPorts) {
  Start();
  Nterm();
  started = false;
  uint8_t* rec = static_cast<uint8_t*>(MK_FP(kRomInfoSeg, 0));
  // With this marker the driver takes port 3 and interrupt 0 instead of the 0x303 and 2 it
  // otherwise gets from the descriptor.
  rec[kRomEthMarker] = 0xB8;
  Dm9000_DriverInit(0, nullptr, nullptr);
  EXPECT_EQ(nets[0].port, 3);
  EXPECT_EQ(nets[0].irno, 0);
  Dm9000_DriverShut(0);
  rec[kRomEthMarker] = 0x01;
}

}  // namespace
}  // namespace ethtest
