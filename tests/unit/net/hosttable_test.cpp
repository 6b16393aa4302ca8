/*
 * Checks how lhip builds the local and gateway rows of the host table, and that generated Ethernet
 * addresses carry the firmware's vendor prefix. The fixture powers the board and prepares the
 * EEPROM; a test then sets its inputs, calls lhip and reads the rows through NetHost and
 * NetGateway. Those rows and the name table are globals, so a changed name has to be put back.
 */
#include "net/hosttable.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

#include "board/eeprom.h"
#include "platform/board.h"
#include "platform/devices/eeprom.h"
#include "platform/devices/fit.h"
#include "platform/rom_board.h"

namespace {

struct HostTableFixture : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  vb::Eeprom24& chip = board.add_device<vb::Eeprom24>("");
  void SetUp() override {
    rom.power_up();
    _EE_Init(128, 26, 3, 2, 1);
  }
  static std::vector<uint8_t> bytes(const uint8_t* p, int n) { return {p, p + n}; }
};

TEST_F(HostTableFixture, FillsLocalAndGatewayRowsFromSettingsAndEeprom) {
  const uint8_t gw[4] = {10, 0, 0, 1};
  const uint8_t eid[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  ASSERT_EQ(SetGateway(gw), 0);
  ASSERT_EQ(SetEid(eid), 0);
  IpAndMask rec = {{10, 1, 2, 3}, {255, 0, 0, 0}};

  ASSERT_EQ(lhip("KR52TQS", &rec), 0);
  ASSERT_NE(NetHost, nullptr);
  ASSERT_NE(NetGateway, nullptr);
  EXPECT_EQ(bytes(NetHost->ip, 4), (std::vector<uint8_t>{10, 1, 2, 3}));
  EXPECT_EQ(bytes(NetHost->mask, 4), (std::vector<uint8_t>{255, 0, 0, 0}));
  EXPECT_EQ(bytes(NetGateway->ip, 4), (std::vector<uint8_t>{10, 0, 0, 1}));
  // The address record has no gateway mask; the gateway's row takes the local one.
  EXPECT_EQ(bytes(NetGateway->mask, 4), (std::vector<uint8_t>{255, 0, 0, 0}));
  EXPECT_EQ(bytes(SystemMask, 4), (std::vector<uint8_t>{255, 0, 0, 0}));
  // Only the last three bytes come from the EEPROM's address; the vendor prefix replaces 12 34 56.
  EXPECT_EQ(bytes(NetHost->eth, 6),
            (std::vector<uint8_t>{MacVendorPrefix[0], MacVendorPrefix[1], MacVendorPrefix[2], 0x78, 0x9A, 0xBC}));
  EXPECT_STREQ(localhostname, "KR90TS");

  ClearHostRows();
  EXPECT_EQ(bytes(NetHost->ip, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(bytes(NetGateway->mask, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(HostTableFixture, MissingGatewayRowFailsAfterTheLocalRow) {
  const char* saved = netdata[0].name;
  // The gateway's row is found by name. lhip fills the local row first, so a failure leaves that
  // row already changed. EXPECT rather than ASSERT lets the test reach the line that restores the
  // name.
  netdata[0].name = "elsewhere";
  IpAndMask rec = {{10, 1, 2, 3}, {255, 0, 0, 0}};
  EXPECT_EQ(lhip("KR52TQS", &rec), -1);
  EXPECT_EQ(bytes(NetHost->ip, 4), (std::vector<uint8_t>{10, 1, 2, 3}));
  netdata[0].name = saved;
}

// The maker's addresses are the ones the firmware sends from: its vendor
// prefix on the EEPROM's address changes nothing.
TEST(MakersAddress, CarriesTheFirmwaresVendorPrefix) {
  std::set<std::array<uint8_t, 6>> seen;
  for (int i = 0; i < 20; ++i) {
    std::array<uint8_t, 6> mac = vb::new_ethernet_address();
    EXPECT_EQ(std::vector<uint8_t>(mac.begin(), mac.begin() + 3),
              std::vector<uint8_t>(MacVendorPrefix, MacVendorPrefix + 3));
    EXPECT_EQ(mac[0] & 0x03, 0x02);  // locally administered, unicast
    seen.insert(mac);
  }
  // Two different addresses in twenty are enough, so a chance repeat does no harm.
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
