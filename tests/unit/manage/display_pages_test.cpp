// The display pages as the MAX7219 model shows them: the whole cycle of a
// four-port module, and the pages' edge values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/display5.h"
#include "board/eeprom.h"
#include "manage/display.h"
#include "net/dm9000.h"
#include "net/hosttable.h"
#include "net/link.h"
#include "platform/devices/max7219.h"
#include "server/socktab.h"
#include "server/talm.h"
#include "settings/eepsettings.h"
#include "tests/unit/board/fixture.h"

namespace {

// Calls the display code and compares the text that the MAX7219 model shows. SetUp fills the
// globals the pages read with fixed values and starts at group 0, page 0; page() runs one display
// step and returns the text. The group and index are shared globals that move on between calls, so
// the order of page() calls decides what is seen. TearDown restores the tables and settings that
// were saved.
struct PagesFixture : boardtest::BoardTest {
  vb::Max7219& display = board.add_device<vb::Max7219>("");
  NetDataRow host{};
  ComSetting saved_com[kComPorts];
  ConnBlock saved_conn[kMaxSocketCount];
  int16_t saved_ports = port_no, saved_max = MaxSocket, saved_dhcp = bUseDhcp;
  NetDataRow* saved_host = NetHost;

  void SetUp() override {
    std::copy(ComData, ComData + kComPorts, saved_com);
    std::copy(connblo, connblo + kMaxSocketCount, saved_conn);
    _EE_Init(128, 26, 3, 2, 1);  // the shared clock pin, as the board library sets it up
    Init5DigitLed();
    const uint8_t ip[4] = {192, 168, 255, 1};
    std::copy(ip, ip + 4, host.ip);
    NetHost = &host;
    port_no = 4;
    Port10000 = 10000;
    bUseDhcp = 0;
    SocketConnected = 0;
    ResetTimes = 12345;
    PacketInCnt = 0x12345678;
    Reset8019 = 7;
    LedPageGroup = LedPageIndex = 0;
    LedNoClientYet = 1;
    MaxSocket = 20;  // of which three records are in use
    // With MaxSocket at 20 and three records in use, the connection page shows 17 free.
    for (int s = 0; s < kMaxSocketCount; ++s) connblo[s].use = s < 3;
    ComData[0] = {9600, 8, 0, 1, 0};
    ComData[1] = {115200, 8, 1, 1, 0};
    ComData[2] = {600, 7, 2, 2, 0};
    ComData[3] = {921600, 8, 5, 1, 0};  // a parity outside 0-4
  }
  void TearDown() override {
    std::copy(saved_com, saved_com + kComPorts, ComData);
    std::copy(saved_conn, saved_conn + kMaxSocketCount, connblo);
    port_no = saved_ports, MaxSocket = saved_max, bUseDhcp = saved_dhcp;
    // The host row is a member of the fixture, so the global pointer must leave it before the
    // fixture is destroyed.
    NetHost = saved_host;
    Port10000 = 10000;
    SocketConnected = 0;
    LedPageGroup = LedPageIndex = 0;
    LedNoClientYet = 1;
  }
  std::string page() {
    TalmDisplayLed();
    return display.text();
  }
};

TEST_F(PagesFixture, CycleOfAFourPortModule) {
  SocketConnected = 3;
  // Bauds are shown in hundreds: 115200 gives 1152 and 600 gives 06. A format is data bits,
  // parity, stop bits, with a dash for the bad parity. Counters keep four digits: 12345 gives
  // 2345, and the packet count shows its low word, 0x5678 = 22136, as 2136.
  const std::vector<std::string> cycle = {
      "11111.", "1. 192",  "2. 168", "3. 255", "4.   1", "1.0.0.0.0.", "dHCP.0",  // network
      "22222.", "1.  96",  "2.1152", "3.  06", "4.9216",                          // baud rates
      "33333.", "1. 801",  "2. 811", "3. 722", "4. 8-1",                          // data formats
      "44444.", "0.17.03", "2.2345", "3.2136", "4.0001", "5.0007",                // counters
  };
  // The second round proves that the last counter page leads back to the first heading.
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < cycle.size(); ++i) EXPECT_EQ(page(), cycle[i]) << "round " << round << " page " << i;
}

TEST_F(PagesFixture, EdgeValues) {
  ShowLedConnections(0);
  EXPECT_EQ(display.text(), "1.17.00");  // no client seen yet
  ShowLedConnections(12);
  ShowLedConnections(0);
  EXPECT_EQ(display.text(), "0.17.00");  // once seen, stays 0
  // Stored as int16_t, 40000 becomes -25536; the page must still show 40000.
  Port10000 = int16_t(40000);
  LedPageIndex = 5;
  EXPECT_EQ(page(), "4.0.0.0.0.");  // above 32767: the unsigned number
  ShowLedPortNumber(502);
  EXPECT_EQ(display.text(), " . .5.0.2.");
  // The port page moved the index from 5 to 6, and the direct call to ShowLedPortNumber left it
  // there, so the next page() is the DHCP one.
  bUseDhcp = -1;
  EXPECT_EQ(page(), "dHCP.2");  // DHCP failed at start-up
  ShowLedBaud(1, 300);
  EXPECT_EQ(display.text(), "1.  03");
  // Nine data bits and three stop bits are both out of range and become dashes, while parity 0
  // stays.
  ShowLedDataFormat(2, 9, 0, 3);
  EXPECT_EQ(display.text(), "2. -0-");
  ShowLedIpByte(4, 10);
  EXPECT_EQ(display.text(), "4.  10");
}

TEST_F(PagesFixture, PageBeyondThePortsWaits) {
  LedPageGroup = 1;
  // Four ports take indexes 1 to 4 of this group, so 6 lies past them: no frame may be sent and
  // the index must stay.
  LedPageIndex = 6;
  display.clear_frames();
  TalmDisplayLed();
  EXPECT_TRUE(display.frames().empty());
  EXPECT_EQ(LedPageIndex, 6);
}

}  // namespace
