// The receive filters' tables and checks on frame heads.
#include "net/filters.h"

#include <gtest/gtest.h>

#include "eth_fixture.h"

namespace ethtest {
namespace {

struct FilterTest : ::testing::Test {
  vb::Board board;  // the list calls mask interrupts
  vb::Rom rom{board};
  void SetUp() override {
    rom.power_up();
    const uint8_t local[4] = {192, 168, 1, 5}, mask[4] = {255, 255, 0, 0};
    std::memcpy(FilterLocalIp, local, 4);
    std::memcpy(SystemMask, mask, 4);
    bAcceptBroadcast = 1;
  }
  void TearDown() override {
    IpFilter_ClearAll();
    MacFilterNumber = UdpPortFilterNumber = 0;
    bAcceptBroadcast = 0;
    bInDHCP = 0;
    bDhcpWaiting = 0;
    std::memset(MasterIp, 0, 4);
  }
  // The destination MAC is the broadcast address whatever dst_ip is. Callers pass .data() of the
  // temporary, which lives until the call has returned.
  static Bytes UdpHead(const uint8_t* dst_ip, uint16_t port, const uint8_t* src_ip = kPeerIp) {
    return Eth(kBroadcastMac, kPeerMac, 0x0800, Ip4(17, src_ip, dst_ip, 0, Udp(1234, port)));
  }
};

struct EntryCase {
  uint8_t a[4], b[4];
  int16_t kind;
  uint8_t first[4], second[4];  // as stored
};

TEST_F(FilterTest, EntriesMadeFromAddressPairs) {
  auto host_order = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t* out) {
    uint32_t v = uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
    std::memcpy(out, &v, 4);
  };
  EntryCase cases[6] = {
      {{192, 168, 1, 0}, {255, 255, 255, 0}, 3, {192, 168, 1, 0}, {255, 255, 255, 0}},
      {{192, 168, 1, 7}, {255, 255, 255, 255}, 3, {192, 168, 1, 7}, {255, 255, 255, 255}},
      {{10, 0, 0, 5}, {10, 0, 0, 5}, 1, {10, 0, 0, 5}, {10, 0, 0, 5}},
      {{10, 0, 0, 9}, {10, 0, 0, 2}, 2, {}, {}},
      {{1, 2, 3, 4}, {255, 0, 255, 0}, 2, {}, {}},
      {{1, 2, 3, 4}, {0, 0, 0, 0}, 3, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  host_order(10, 0, 0, 2, cases[3].first);
  host_order(10, 0, 0, 9, cases[3].second);
  host_order(1, 2, 3, 4, cases[4].first);
  host_order(255, 0, 255, 0, cases[4].second);
  for (int i = 0; i < 6; ++i) {
    const EntryCase& c = cases[i];
    // Each case starts from an empty table, so its entry has index 0. Deleting takes the pair as
    // it was given, not as it was stored.
    IpFilter_ClearAll();
    ASSERT_EQ(IpFilter_Add(c.a, c.b), 0);
    IpFilterEntry e;
    ASSERT_EQ(IpFilter_GetFilter(0, &e), 0);
    EXPECT_EQ(e.kind, c.kind) << i;
    EXPECT_EQ(Bytes(e.first, e.first + 4), Bytes(c.first, c.first + 4)) << i;
    EXPECT_EQ(Bytes(e.second, e.second + 4), Bytes(c.second, c.second + 4)) << i;
    EXPECT_EQ(IpFilter_Delete(c.a, c.b), 0) << i;
    EXPECT_EQ(IpFilter_GetFilterNumber(), 0);
  }
}

TEST_F(FilterTest, TableLimitsAndOrder) {
  uint8_t lo[4] = {10, 0, 0, 1}, hi[4] = {10, 0, 0, 3}, host[4] = {172, 16, 0, 9};
  ASSERT_EQ(IpFilter_Add(hi, lo), 0);  // a range first
  ASSERT_EQ(IpFilter_Add(host, host), 0);
  EXPECT_TRUE(CheckIpFilter(0, UdpHead(kLocalIp, 9, host).data()));
  uint8_t mid[4] = {10, 0, 0, 2}, out[4] = {10, 0, 0, 4};
  EXPECT_TRUE(CheckIpFilter(0, UdpHead(kLocalIp, 9, mid).data()));
  EXPECT_FALSE(CheckIpFilter(0, UdpHead(kLocalIp, 9, out).data()));
  // MasterIp passes although no entry covers 10.0.0.4.
  std::memcpy(MasterIp, out, 4);
  EXPECT_TRUE(CheckIpFilter(0, UdpHead(kLocalIp, 9, out).data()));
  // Seven more make nine entries; the table takes duplicates without complaint.
  for (int i = 2; i < 9; ++i) ASSERT_EQ(IpFilter_Add(host, host), 0);
  EXPECT_EQ(IpFilter_Add(host, host), -1);  // room for ten, nine used
  // Nine entries have the indexes 0 to 8, so 9 is the first one past the end.
  EXPECT_EQ(IpFilter_DeleteByIdx(9), -1);
  EXPECT_EQ(IpFilter_DeleteByIdx(0), 0);
  EXPECT_EQ(IpFilter_GetFilterNumber(), 8);

  // Unlike the address table, the port table can be filled to all ten places.
  for (uint16_t p = 1; p <= 10; ++p) ASSERT_EQ(AddUdpPortFilter(p), 0);
  EXPECT_EQ(AddUdpPortFilter(3), -1);  // full is checked first
  EXPECT_EQ(DeleteUdpPortFilter(3), 0);
  // Deleting port 3 made room, so now the duplicate is noticed: 1 means the port was already
  // listed.
  EXPECT_EQ(AddUdpPortFilter(4), 1);
  EXPECT_EQ(DeleteUdpPortFilter(77), -1);

  uint8_t mac[6] = {2, 0, 0, 0, 0, 0};
  for (uint8_t i = 0; i < 8; ++i) {
    mac[5] = i;
    ASSERT_EQ(AddMacFilter(mac), 0);
  }
  // The ninth add fails with eight addresses stored. Here mac still ends in 7, the last one added,
  // so the delete below frees a place and the add after it succeeds.
  EXPECT_EQ(AddMacFilter(mac), -1);
  EXPECT_EQ(DeleteMacFilter(mac), 0);
  EXPECT_EQ(AddMacFilter(mac), 0);
  mac[5] = 0;
  EXPECT_EQ(DeleteMacFilter(mac), 0);
  EXPECT_EQ(DeleteMacFilter(mac), -1);
}

TEST_F(FilterTest, BroadcastCheck) {
  const uint8_t subnet_bc[4] = {192, 168, 255, 255}, narrow_bc[4] = {192, 168, 1, 255}, all[4] = {255, 255, 255, 255};
  EXPECT_TRUE(CheckBroadcastPacket(0, UdpHead(subnet_bc, 52520).data()));
  EXPECT_FALSE(CheckBroadcastPacket(0, UdpHead(narrow_bc, 52520).data()));
  EXPECT_TRUE(CheckBroadcastPacket(0, UdpHead(all, 52520).data()));
  // An empty port list lets every port through, as above; with one entry, port 9 is refused.
  AddUdpPortFilter(52520);
  EXPECT_TRUE(CheckBroadcastPacket(0, UdpHead(all, 52520).data()));
  EXPECT_FALSE(CheckBroadcastPacket(0, UdpHead(all, 9).data()));
  bAcceptBroadcast = 0;
  EXPECT_FALSE(CheckBroadcastPacket(0, UdpHead(subnet_bc, 52520).data()));
  EXPECT_FALSE(CheckBroadcastPacket(0, UdpHead(all, 52520).data()));
  // Neither the port list, which lacks 9, nor the switched-off broadcast reception matters for a
  // datagram to the local address.
  EXPECT_TRUE(CheckBroadcastPacket(0, UdpHead(kLocalIp, 9).data()));  // to the module's own address
  // An ARP request passes with broadcast reception off, but only if it asks for the local address.
  Bytes for_us = Eth(kBroadcastMac, kPeerMac, 0x0806, Arp(1, kPeerMac, kPeerIp, kLocalIp));
  Bytes for_other = Eth(kBroadcastMac, kPeerMac, 0x0806, Arp(1, kPeerMac, kPeerIp, kGatewayIp));
  Bytes icmp = Eth(kBroadcastMac, kPeerMac, 0x0800, Ip4(1, kPeerIp, all, 0, Bytes(28, 0)));
  EXPECT_TRUE(CheckBroadcastPacket(0, for_us.data()));
  EXPECT_FALSE(CheckBroadcastPacket(0, for_other.data()));
  EXPECT_FALSE(CheckBroadcastPacket(0, icmp.data()));
  // During the exchange even an ARP request for the module is refused, and so is port 52520
  // although it is listed and broadcasts are on.
  bInDHCP = 1;
  bAcceptBroadcast = 1;
  EXPECT_FALSE(CheckBroadcastPacket(0, for_us.data()));
  EXPECT_FALSE(CheckBroadcastPacket(0, UdpHead(all, 52520).data()));
  // The list is emptied so that it has no say in the check of port 68, the DHCP client's port.
  UdpPortFilterNumber = 0;
  EXPECT_TRUE(CheckBroadcastPacket(0, UdpHead(all, 68).data()));
  // While the housekeeping's DHCP exchange waits, its replies pass without
  // broadcast reception; nothing else does.
  bInDHCP = 0;
  bAcceptBroadcast = 0;
  bDhcpWaiting = 1;
  EXPECT_TRUE(CheckBroadcastPacket(0, UdpHead(all, 68).data()));
  EXPECT_FALSE(CheckBroadcastPacket(0, UdpHead(all, 52520).data()));
  bDhcpWaiting = 0;
  EXPECT_FALSE(CheckBroadcastPacket(0, UdpHead(all, 68).data()));
}

}  // namespace
}  // namespace ethtest
