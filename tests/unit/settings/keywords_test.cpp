/*
 * Sends text commands through the server's command handling and compares the replies: 25 queries
 * settings by keyword, 26 changes them. Items in a line are handled from left to right and each
 * gives its own field in the reply. The tests also look at the globals and the raw EEPROM bytes,
 * since a change reaches the EEPROM only under SAVE=1 or through the IP item. The fixture gives
 * the settings known values before each test.
 */
#include "settings/keywords.h"

#include <gtest/gtest.h>

#include <vector>

#include "board/eeprom.h"
#include "server/talm.h"
#include "settings/eepsettings.h"
#include "tests/unit/server/config_fixture.h"

namespace {

using configtest::Case;

struct KeywordCommands : configtest::ConfigFixture {
  void SetUp() override {
    ConfigFixture::SetUp();
    bAcceptBroadcast = 0;
    OpMode = 1;
    ulSystemTimeout = 0;
    ulSocketTimeout = kDefaultSocketTimeout;
    bLedControl = 1;
    bSupportUdp = 2;
    bUseDhcp = 0;
    std::memset(ModuleName, 0, sizeof ModuleName);
  }
  std::vector<uint8_t> eep(int addr, int n) { return {block0() + addr, block0() + addr + n}; }
  // The cases share one state and run in order, so a reply can depend on a command further up the
  // list.
  void run_cases(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(run(c.text), c.reply) << c.text;
  }
};

// Keys match in either case. An unknown key, or one that can't be queried such as SAVE, leaves an
// empty field, so the commas still line up with the request.
TEST_F(KeywordCommands, QueryWritesKeysAsTheTableSpellsThem) {
  run_cases({{"25M,END", "M=1,END=00"},
             {"25broadcast", "BroadCast=0"},
             {"25B,XYZ,M", "B=0,,M=1"},
             {"25S,w,socketno,UDP,DHCP,L,E", "S=0,W=86400000,SocketNo=32,UDP=2,DHCP=0,L=1,E=0"},
             {"25SAVE,NAME,ALIAS", ",NAME=KR52T0,ALIAS="},
             {"25M,", "M=1"},
             {"25MX", ""},
             {"25", ""},
             {"2", "Not defined command"}});
}

TEST_F(KeywordCommands, QueryOfTheStoredIdentity) {
  uint8_t ip[4] = {10, 0, 0, 5}, mask[4] = {255, 0, 0, 0}, gw[4] = {10, 0, 0, 1}, mac[6] = {0, 0x0e, 0xa0, 1, 2, 0xfe};
  SetIp(ip);
  SetMask(mask);
  SetGateway(gw);
  SetEid(mac);
  EXPECT_EQ(run("25IP"), "INAME=KR52T0,IP=10.0.0.5,MASK=255.0.0.0,GATEWAY=10.0.0.1,MAC=00:0e:a0:01:02:fe");
  EXPECT_EQ(run("25I,IP2"),
            "INAME=KR52T0,IP=10.0.0.5,MASK=255.0.0.0,GATEWAY=10.0.0.1,MAC=00:0e:a0:01:02:fe,"
            "IP=0.0.0.0,MASK=0.0.0.0,GATEWAY=0.0.0.0");
}

// Too small a timeout is raised to its minimum (5000 becomes 30000) while 0 is kept. An unusable
// choice such as UDP=3 or L=x leaves the old value, and the reply shows that value. ALIAS is cut
// to seven characters.
TEST_F(KeywordCommands, SetClampsAndIgnoresOutOfRangeValues) {
  run_cases({{"26S=5000", "S=30000"},
             {"26S=0", "S=0"},
             {"26W=1", "W=10000"},
             {"26W=0", "W=0"},
             {"26M=2", "M=1"},
             {"26M=0", "M=0"},
             {"26E=7", "E=0"},
             {"26L=x", "L=1"},
             {"26L=0", "L=0"},
             {"26UDP=3", "UDP=2"},
             {"26UDP=1", "UDP=1"},
             {"26DHCP=1", "DHCP=1"},
             {"26B", "ERROR"},
             {"26B=", "B=0"},
             {"26B=7,X=1,N=4,B", "B=7,,,"},
             {"26ALIAS=ABCDEFGHIJ", "ALIAS=ABCDEFG"},
             {"26ALIAS=AB,M=1", "ALIAS=AB,M=1"}});
  EXPECT_EQ(ulSystemTimeout, 0u);
  EXPECT_EQ(OpMode, 1);
  EXPECT_EQ(bSupportUdp, 1);
  EXPECT_STREQ(ModuleName, "AB");
  // The reply's own tail already ends with the new terminator.
  run_cases({{"26END=01", "END=0D0A\r\n"},
             {"25M", "M=1\r\n"},
             {"26END=02", "END=0A0D\n\r"},
             {"26END=0D", "END=0D\r"},
             {"26END=0x", "END=00"},
             {"26END=00", "END=00"}});
}

TEST_F(KeywordCommands, SaveAppliesToTheItemsAfterIt) {
  // Bytes from before the commands, so a later comparison shows whether a save took place.
  auto broadcast = eep(kEepAcceptBroadcast, 2);
  auto echo = eep(kEepEchoMode, 2);
  EXPECT_EQ(run("26B=1,SAVE=1"), "B=1,SAVE=1");
  EXPECT_EQ(eep(kEepAcceptBroadcast, 2), broadcast);
  EXPECT_EQ(run("26SAVE=1,B=1,E=1"), "SAVE=1,B=1,E=1");
  EXPECT_NE(eep(kEepAcceptBroadcast, 2), broadcast);
  EXPECT_NE(eep(kEepEchoMode, 2), echo);
  EXPECT_EQ(run("25E"), "25E=1");  // the echo from the next reply on
  // Cleared so that the values checked below can come only from the EEPROM.
  bAcceptBroadcast = 0;
  EchoMode = 0;
  TalmReadAcceptBroadcast();
  TalmReadEchoMode();
  EXPECT_EQ(bAcceptBroadcast, 1);
  EXPECT_EQ(EchoMode, 1);

  auto timeout = eep(kEepSystemTimeout, 5);
  auto socket_timeout = eep(kEepSocketTimeout, 5);
  // The reply now starts with the command number because E=1 turned the echo on. M=5 is ignored
  // and M stays 1.
  EXPECT_EQ(run("26SAVE=1,M=5,S=40000,SAVE=0,W=20000"), "26SAVE=1,M=1,S=40000,SAVE=0,W=20000");
  EXPECT_NE(eep(kEepSystemTimeout, 5), timeout);
  ulSystemTimeout = 0;
  TalmReadSystemTimeout();
  EXPECT_EQ(ulSystemTimeout, 40000u);
  EXPECT_EQ(eep(kEepSocketTimeout, 5), socket_timeout);  // W= came after SAVE=0
}

// An item whose save the EEPROM does not take answers ERROR in place of its
// value; the running value has changed, the other items go on.
TEST_F(KeywordCommands, SaveTheEepromRefusesAnswersErrorForItsItem) {
  chip.set_absent(true);
  // M=2 is out of range, so nothing is saved for it and it answers with the running value instead
  // of ERROR.
  EXPECT_EQ(run("26SAVE=1,M=0,ALIAS=abc,M=2"), "SAVE=1,ERROR,ERROR,M=0");
  EXPECT_EQ(OpMode, 0);
  // SAVE=1 from the line before doesn't carry over to this command.
  EXPECT_EQ(run("26M=1,B=1"), "M=1,B=1") << "no save asked";
  // The IP item writes to the EEPROM without SAVE=1, so it fails while the chip is absent.
  EXPECT_EQ(run("26IP=10.0.0.5"), "ERROR");
  chip.set_absent(false);
  EXPECT_EQ(run("26SAVE=1,M=0"), "SAVE=1,M=0");
  EXPECT_EQ(run("26IP=10.0.0.5"), "OK");
}

TEST_F(KeywordCommands, IpItemTakesTheRestOfTheLine) {
  uint8_t ip[4] = {1, 2, 3, 4}, mask[4] = {255, 255, 0, 0};
  SetIp(ip);
  SetMask(mask);
  EXPECT_EQ(run("26IP=10.0.0"), "ERROR");
  // The address is good but the mask is short; the checks below show that neither was stored.
  EXPECT_EQ(run("26IP=10.0.0.5,MASK=255.0.0"), "ERROR");
  GetIp(ip);
  GetMask(mask);
  EXPECT_EQ(ip[0], 1);
  EXPECT_EQ(mask[1], 255);
  EXPECT_EQ(run("26M=0,IP=10.0.0.5,MASK=255.0.0.0,M=1"), "M=0,OK");
  EXPECT_EQ(OpMode, 0);  // the M after IP belongs to the IP text
  GetIp(ip);
  GetMask(mask);
  EXPECT_EQ(ip[0], 10);
  EXPECT_EQ(ip[3], 5);
  EXPECT_EQ(mask[1], 0);
}

}  // namespace
