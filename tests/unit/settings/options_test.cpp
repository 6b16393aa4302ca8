// The "/" switches and the INI file reader.
#include "settings/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "manage/ping.h"
#include "net/dhcp.h"
#include "platform/kit/kit.h"
#include "server/bridge.h"
#include "server/comport.h"
#include "server/talm.h"
#include "settings/eepsettings.h"
#include "tests/unit/board/flash_fixture.h"

namespace {

// Filled by RecordUserOption through the DoUserOption hook and emptied in SetUp, so each test sees
// only its own calls.
std::vector<std::string> user_options;
// The push_back makes a std::string copy of the argument. It has to, because Apply's buffer is
// gone once Apply returns.
int RecordUserOption(char* arg) {
  user_options.push_back(arg);
  return 0;
}

// The member initializers read the timing, timeout, UDP and broadcast globals before SetUp runs,
// so TearDown can put back whatever values the process had. ResetSettings covers the other
// settings, which have fixed start values. A test for a switch that changes another global needs
// that global added to one of the two groups, or the change leaks into later tests.
struct Options : ::testing::Test {
  int32_t saved_maxcdel = MAXCDEL, saved_ackdelay = ACKDELAY, saved_mintxtout = MINTXTOUT;
  uint32_t saved_timeout0 = ulTimeout0, saved_socket = ulSocketTimeout, saved_system = ulSystemTimeout;
  int16_t saved_udp = bSupportUdp, saved_broadcast = bAcceptBroadcast;
  void SetUp() override {
    ResetSettings();
    user_options.clear();
    DoUserOption = RecordUserOption;
  }
  void TearDown() override {
    MAXCDEL = saved_maxcdel, ACKDELAY = saved_ackdelay, MINTXTOUT = saved_mintxtout;
    ulTimeout0 = saved_timeout0, ulSocketTimeout = saved_socket, ulSystemTimeout = saved_system;
    bSupportUdp = saved_udp, bAcceptBroadcast = saved_broadcast;
    ResetSettings();
    DoUserOption = nullptr;
  }
  // The settings the switches change, at their start values.
  static void ResetSettings() {
    port_no = 0;
    NameKR52T = '0';
    for (int i = 0; i < 8; ++i) {
      ComData[i] = ComSetting{9600, 8, 0, 1, 0};
      _InBufSize[i] = _OutBufSize[i] = 1024;
      MaxComToTcpSize[i] = 1460;
      scts[i] = srts[i] = 0;
      ComPortBufferedDataTimeoutMode[i] = 0;
      ulComPortBufferedDataTimeout[i] = 0;
    }
    bUseDhcp = 0;
    bUseHttp = bUseTelnet = 1;
    bPingGateway = 0;
    PingCnt = 0;
    Port10000 = 10000;
    EndChar = 0;
    SetEndStr();
    bLedControl = 1;
    OpMode = 1;
    bForTheSameClientIP = 0;
  }
  // DoOption takes a writable char pointer, so the text goes into a vector of its own with a
  // terminating zero instead of being passed as a literal.
  void Apply(const std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    DoOption(buf.data());
  }
};

// The rows run in order on the same settings with no reset between them, so some check that a
// switch leaves the previous row's value alone: "/HTTP=" keeps the 0 of "/HTTP=0", and "/S30" and
// "/S3-8" keep the 2048 of "/s32048". Others pin limits: "/Z50" is raised to 100 and "/z9000"
// lowered to 6000. "/W" takes seconds and stores milliseconds, so its huge value ends at 4294967 *
// 1000 = 4294967000, the largest whole second that fits 32 bits.
TEST_F(Options, SwitchTable) {
  struct Case {
    const char* text;
    std::function<bool()> holds;
  } cases[] = {
      {"/4x", [] { return port_no == 4 && NameKR52T == '4'; }},
      {"/a", [] { return port_no == 2 && NameKR52T == 'A'; }},
      {"/X", [] { return port_no == 2 && NameKR52T == 'X'; }},
      {"/B1", [] { return bAcceptBroadcast == 1; }},
      {"/C300", [] { return MAXCDEL == 300; }},
      {"/DHCP=", [] { return bUseDhcp == 1; }},
      {"/D3500", [] { return ComPortBufferedDataTimeoutMode[2] == 1 && ulComPortBufferedDataTimeout[2] == 500; }},
      {"/E0D", [] { return EndChar == 0x0D && std::strcmp(EndStr, "\r") == 0; }},
      {"/E0", [] { return EndChar == 0x0D; }},
      {"/fc101", [] { return scts[0] == 1 && scts[1] == 0 && scts[2] == 1 && scts[3] == 0; }},
      {"/FR2", [] { return srts[0] == 2; }},
      {"/HTTP=0", [] { return bUseHttp == 0; }},
      {"/HTTP=", [] { return bUseHttp == 0; }},
      {"/K50", [] { return ACKDELAY == 50; }},
      {"/L1", [] { return bLedControl == 1; }},
      {"/l0", [] { return bLedControl == 0; }},
      {"/Mx", [] { return OpMode == 1; }},
      {"/m0", [] { return OpMode == 0; }},
      {"/Nan-io-board-of-many-letters", [] { return std::strcmp(ioBoardName, "an-io-board-of-") == 0; }},
      {"/p23=0", [] { return bUseTelnet == 0; }},
      {"/P23=1", [] { return bUseTelnet == 1 && Port10000 == 10000; }},
      {"/p23=2", [] { return Port10000 == 23; }},
      {"/PING=-1", [] { return bPingGateway == 1 && PingCnt == 3; }},
      {"/ping=0", [] { return bPingGateway == 1 && PingCnt == 0; }},
      {"/P99999999999999999999", [] { return Port10000 == 32767; }},
      {"/R77", [] { return Ne2000IdleTime == 77; }},
      {"/st10", [] { return ulSystemTimeout == 10000; }},
      {"/S1", [] { return bForTheSameClientIP == 1; }},
      {"/s32048", [] { return _InBufSize[2] == 2048; }},
      {"/S30", [] { return _InBufSize[2] == 2048; }},
      {"/S3-8", [] { return _InBufSize[2] == 2048; }},
      {"/T250", [] { return ulTimeout0 == 250; }},
      {"/u0", [] { return bSupportUdp == 0; }},
      {"/W60", [] { return ulSocketTimeout == 60000; }},
      {"/W99999999999999", [] { return ulSocketTimeout == 4294967000u; }},
      {"/Z50", [] { return MINTXTOUT == 100; }},
      {"/z9000", [] { return MINTXTOUT == 6000; }},
      {"/Z1000", [] { return MINTXTOUT == 1000; }},
  };
  // Each check runs right after its switch, before a later row can overwrite the same setting;
  // moving rows can change the results.
  for (auto& c : cases) {
    Apply(c.text);
    EXPECT_TRUE(c.holds()) << c.text;
  }
  // Every row was handled as a built-in switch; one that fell through to the hook would show up
  // here.
  EXPECT_TRUE(user_options.empty());
}

// Case matters for some switches: "/DHCP=" in the table above turns DHCP on, while "/dhcp=1" is
// passed on as unknown.
TEST_F(Options, UnknownSwitchesGoToTheUserHook) {
  for (const char* t : {"/dhcp=1", "/G1", "/q", "//x", "/?"}) Apply(t);
  // The hook gets the complete text, slash included, in the order of the calls.
  EXPECT_EQ(user_options, (std::vector<std::string>{"/dhcp=1", "/G1", "/q", "//x", "/?"}));
  EXPECT_EQ(bUseDhcp, 0);
  DoUserOption = nullptr;
  Apply("/G1");  // no hook: ignored
}

// The digit after the two letters is the port, counted from 1, and the rest is the size:
// "/SI22048" stores 2048 at index 1, "/so3512" stores 512 at index 2.
TEST_F(Options, PortSizesNeedAPortCountFirstAndASizeAboveZero) {
  Apply("/SI11024");
  EXPECT_EQ(_InBufSize[0], 1024);
  // Raises the port count to 4, so the switches for ports 2, 3 and 4 below take effect while port
  // 5 stays out of range.
  Apply("/4");
  Apply("/SI22048");
  Apply("/so3512");
  Apply("/SC4100");
  Apply("/SI50");  // beyond the port count
  // Sizes of -1 here and 0 in the next call are refused, so port 2 keeps 2048 and port 3 keeps
  // 512.
  Apply("/SI2-1");
  Apply("/SO30");
  EXPECT_EQ(_InBufSize[1], 2048);
  EXPECT_EQ(_OutBufSize[2], 512);
  EXPECT_EQ(MaxComToTcpSize[3], 100);
  EXPECT_EQ(_InBufSize[4], 1024);
}

TEST_F(Options, HostnameKeepsThirtyCharacters) {
  Apply("/hostname=" + std::string(40, 'h'));
  EXPECT_EQ(std::string(DHCP_HostName), std::string(30, 'h'));
  Apply("/hostname=gw");
  EXPECT_STREQ(DHCP_HostName, "gw");
  // "gw" and its terminator fill indexes 0 to 2. A zero at index 3 shows that the longer name
  // stored before was cleared there and not just cut short by the terminator.
  EXPECT_EQ(DHCP_HostName[3], 0);
  Apply("/hostnam");  // any other lower-case /h
  EXPECT_STREQ(DHCP_HostName, "gw");
}

// Parity is stored as 0 for N, 1 for E and 2 for O, and fields left out keep their values. Without
// separators "9600N81" ends with baud 81, because the digits after the N are taken as a new baud
// rate. The rows for 921600, the overlong number, port 9 and the colon in place of "=" expect the
// port to stay as it was.
TEST_F(Options, ComSwitch) {
  struct Case {
    const char* text;
    int port;
    ComSetting want;
  } cases[] = {
      {"/COM1=9600:N:8:1", 0, {9600, 8, 0, 1, 0}}, {"/com2=19200,e,7,2", 1, {19200, 7, 1, 2, 0}},
      {"/COM3=9600N81", 2, {81, 8, 0, 1, 0}},      {"/COM4=115200o", 3, {115200, 8, 2, 1, 0}},
      {"/COM5=921600", 4, {9600, 8, 0, 1, 0}},     {"/COM6=99999999999999999999", 5, {9600, 8, 0, 1, 0}},
      {"/COM9=4800", 0, {9600, 8, 0, 1, 0}},       {"/COM7:4800", 6, {9600, 8, 0, 1, 0}},
  };
  for (auto& c : cases) {
    // Starts each row from known values, so a refused switch shows as 9600 8N1.
    ComData[c.port] = ComSetting{9600, 8, 0, 1, 0};
    Apply(c.text);
    const ComSetting& got = ComData[c.port];
    EXPECT_EQ(got.baud, c.want.baud) << c.text;
    EXPECT_EQ(got.data_bits, c.want.data_bits) << c.text;
    EXPECT_EQ(got.parity, c.want.parity) << c.text;
    EXPECT_EQ(got.stop_bits, c.want.stop_bits) << c.text;
  }
}

struct IniFile : Options {
  flashtest::FlashBench bench;
  // Stores the word low byte first in the last two bytes of EEPROM block 7: 0x0E1C puts 0x1C at
  // byte 2046 and 0x0E at byte 2047.
  void SetSplit(uint16_t word) {
    bench.eeprom.bytes()[7 * 256 + 254] = uint8_t(word);
    bench.eeprom.bytes()[7 * 256 + 255] = uint8_t(word >> 8);
  }
  // Writes one file in the order open, data, close; the name is handed over only with the header
  // at the close. The size is passed as 16 bits, so texts must stay below 65536 bytes. A failing
  // ASSERT leaves only this helper, and the calling test runs on.
  void Store(int disk, const char* name, const std::string& text) {
    ASSERT_EQ(FX_GetDiskFreeSize(disk) > text.size(), true);
    ASSERT_EQ(FX_OpenWriteFile(disk), 0);
    ASSERT_EQ(FX_WriteFile(disk, text.data(), uint16_t(text.size())), int(text.size()));
    // The zeroed header pads a short name with zero bytes; a name that fills fname is stored
    // without a terminator.
    FxFileHeader h{};
    std::memcpy(h.fname, name, std::min(std::strlen(name), sizeof h.fname));
    ASSERT_EQ(FX_CloseWriteFile(disk, &h), 0);
  }
};

// "//" drops the rest of its line, so "/3" is not applied and the port count stays 2. The comma
// splits "/COM2=4800,E,7,2" into pieces, and only "/COM2=4800" arrives as a COM switch.
TEST_F(IniFile, LinesCommentsAndCommas) {
  Store(0, "talm.ini", "/2 /COM1=19200 //comment /3\r\n/COM2=4800,E,7,2\r\n\r\n/S1");
  ReadIniFile();
  EXPECT_EQ(port_no, 2);
  EXPECT_EQ(ComData[0].baud, 19200u);
  EXPECT_EQ(ComData[1].baud, 4800u);  // split at the commas before the switch is seen
  EXPECT_EQ(ComData[1].parity, 0);
  EXPECT_EQ(bForTheSameClientIP, 1);  // the last line has no CR
}

// 70 blanks and the 10 characters of "/T12345678" make exactly 80, so the cut falls right behind
// the 8. The remainder is read as a line of its own, which is why "/m0" still takes effect.
TEST_F(IniFile, LongLineIsCutAtEightyCharacters) {
  Store(0, "talm.ini", std::string(70, ' ') + "/T12345678" + "/m0" + std::string(17, ' '));
  ReadIniFile();
  EXPECT_EQ(ulTimeout0, 12345678u);
  EXPECT_EQ(OpMode, 0);
}

// Disk 1 is read while disk 0 has no such file; once disk 0 has one, it wins. Of the two copies
// there, the one stored last counts. The name is found in either case of letters.
TEST_F(IniFile, DiskAFirstThenDiskBAndTheNewestCopy) {
  SetSplit(0x0E1C);
  Store(1, "TALM.INI", "/5");
  ReadIniFile();
  EXPECT_EQ(port_no, 5);
  Store(0, "talm.ini", "/3");
  Store(0, "talm.ini", "/6");
  ReadIniFile();
  EXPECT_EQ(port_no, 6);
  ASSERT_EQ(FX_DeleteAllFile(0), 0);
  ASSERT_EQ(FX_DeleteAllFile(1), 0);
  // Reading does not reset settings, so the 6 from before has to be cleared by hand to make the
  // last check mean something.
  port_no = 0;
  ReadIniFile();  // no file: nothing changes
  EXPECT_EQ(port_no, 0);
}

}  // namespace
