#include "server/netcmds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "board/lib.h"
#include "server/commands.h"
#include "server/talm.h"
#include "tests/unit/server/config_fixture.h"

namespace {

using configtest::Case;

struct NetCommands : configtest::ConfigFixture {
  int16_t saved_ports = port_no;
  void SetUp() override {
    ConfigFixture::SetUp();
    port_no = 4;
    QuitTalmer = 0;
    ResetStatusMask = 0xFFFFFFFF;
    LoadFileSocket = -1;
  }
  void TearDown() override {
    port_no = saved_ports;
    QuitTalmer = 0;
    LoadFileSocket = -1;
    ConfigFixture::TearDown();
  }
  void run_cases(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(run(c.text), c.reply) << c.text;
  }
};

TEST_F(NetCommands, QuitAndLoopback) {
  EXPECT_EQ(run("00QUIT"), "");
  EXPECT_EQ(QuitTalmer, 0);
  run_cases({{"00L31", "OK"},
             {"00L40", "OK"},
             {"00L61", "Port error"},
             {"00L21", "Port error"},
             {"00Lx1", "Port error"},
             {"00x", "ERROR"},
             {"00quitt", "ERROR"}});
  port_no = 4;
  EXPECT_EQ(run("00L51"), "Port error");  // COM5 is beyond a module of four ports
  EXPECT_EQ(QuitTalmer, 0);
  EchoMode = 1;
  EXPECT_EQ(run("00quit"), "00OK");
  EXPECT_EQ(QuitTalmer, 1);
}

TEST_F(NetCommands, ResetStatusBitsAnswerOnceEach) {
  run_cases({{"0405", "051"},
             {"0405", "050"},
             {"0431", "311"},
             {"0400", "001"},
             {"04-1", "ERROR"},
             {"0432", "ERROR"},
             {"04ab", "ERROR"},
             {"040", "ERROR"},
             {"0431", "310"}});
}

TEST_F(NetCommands, AddressCommandsStoreOnlyValidAddresses) {
  uint8_t ip[4] = {10, 1, 2, 3};
  SetIp(ip);
  run_cases({{"08192168001000", "ERROR"},  // host byte 0: nothing stored
             {"08192.168.001.", "ERROR"},
             {"08192168.00002", "ERROR"},
             {"0819216800A002", "ERROR"},
             {"08300168001002", "ERROR"},
             {"0819216800100", "ERROR"}});
  GetIp(ip);
  EXPECT_EQ(ip[0], 10);
  EXPECT_EQ(ip[3], 3);
  run_cases({{"08192168255002", "OK..Reconnect"},
             {"12192168000254", "OK..Reconnect"},
             {"14255255255000", "OK..Reconnect"},
             {"13", "192.168.0.254"},
             {"15", "255.255.255.0"},
             {"12000000000000", "OK..Reconnect"},
             {"13", "0.0.0.0"},
             {"14255.255.255.", "ERROR"}});
  GetIp(ip);
  EXPECT_EQ(ip[0], 192);
  EXPECT_EQ(ip[1], 168);
  EXPECT_EQ(ip[2], 255);
  EXPECT_EQ(ip[3], 2);
  uint8_t mac[6] = {0x00, 0x0A, 0xBC, 0xde, 0x01, 0xF2};
  SetEid(mac);
  EXPECT_EQ(run("21"), "00:0a:bc:de:01:f2");
}

TEST_F(NetCommands, TextCommandsAndFraming) {
  EndChar = 1;
  SetEndStr();
  run_cases({{"01", "v3.2.25[06/18/2008]\r\n"},
             {"10", "KR52T0\r\n"},
             {"241", "24OK\r\n"},
             {"01", "01v3.2.25[06/18/2008]\r\n"},
             {"242", "24ERROR\r\n"},
             {"24", "24ERROR\r\n"},
             {"240", "OK\r\n"},
             {"24", "ERROR\r\n"}});
  std::string body(80, 'x');
  EXPECT_EQ(run("11" + body), "<11" + body + ">\r\n");
  EXPECT_EQ(run("11" + body + "y"), "ERROR\r\n");
  EXPECT_EQ(run("11abc"), "<11abc>\r\n");
}

TEST_F(NetCommands, IdentityTexts) {
  char lib_date[16] = {};
  GetLibDate(lib_date);
  uint16_t v = GetLibVersion();
  char want[128];
  for (int speed : {40, 80}) {
    _CpuSpeed = int16_t(speed);
    bool slow = speed == 80;
    std::snprintf(want, sizeof want, "%s Ver. %d.%d[%s],%s Ver. 1.30[Jul 28 2014]", slow ? "KR51TL.LIB" : "KR52TL.LIB",
                  v >> 8, v & 0xFF, lib_date, slow ? "NETDRV32.LIB" : "NETKIT32.LIB");
    EXPECT_EQ(run("34"), want);
  }
  _CpuSpeed = 40;
  EXPECT_EQ(run("22"), std::string("v") + GetOsVer());
  uint32_t before = GetTimeTicks();
  std::string r = run("36");
  unsigned long ticks = 0;
  ASSERT_EQ(std::sscanf(r.c_str(), "TIMETICKS=%lu", &ticks), 1) << r;
  EXPECT_GE(ticks, before);
  EXPECT_LE(ticks, GetTimeTicks());
}

TEST_F(NetCommands, PortReadAndWriteCheckTheirLengthAndDigits) {
  EXPECT_EQ(run("18ff5a37"), "OK");
  EXPECT_EQ(run("17FF5A"), "37");
  EXPECT_EQ(run("18FF5AC4"), "OK");
  EXPECT_EQ(run("17ff5a"), "C4");
  // Stale bytes of an earlier command behind a short one are no arguments.
  run_cases({{"17FF5", "ERROR"}, {"17FG5A", "ERROR"}, {"18FF5A3", "ERROR"}, {"18FF5A3Z", "ERROR"}});
  EXPECT_EQ(run("17", "FF5A"), "ERROR");
  EXPECT_EQ(run("18", "FF5A00"), "ERROR");
  EXPECT_EQ(run("17ff5a"), "C4");
  EXPECT_EQ(run("20", "0"), "ERROR");
  bLedControl = 1;
  run_cases({{"202", "ERROR"}, {"200", "OK"}});
  EXPECT_EQ(bLedControl, 0);
  EXPECT_EQ(run("201"), "OK");
  EXPECT_EQ(bLedControl, 1);
}

TEST_F(NetCommands, FileTransferHasOneOwner) {
  int other = client.kit_socket + 1;
  LoadFileSocket = int16_t(other);
  LoadFileState = 1;
  T_StopWatchStart(&swLoadFile);
  EXPECT_EQ(run("33dir"), "");  // another client owns the transfer
  board.run_until(board.now() + 29 * vb::kSec);
  EXPECT_EQ(run("33dir"), "");
  board.run_until(board.now() + 2 * vb::kSec);
  EXPECT_NE(run("33dir"), "");  // the owner has been silent for 30 s
  EXPECT_EQ(LoadFileSocket, -1);

  LoadFileSocket = int16_t(other);
  T_StopWatchStart(&swLoadFile);
  TalmLoadFileRelease(client.kit_socket);
  EXPECT_EQ(LoadFileSocket, other);
  RaskDisConnect(other);  // the owner's connection closes
  EXPECT_EQ(LoadFileSocket, -1);
  EXPECT_NE(run("33dir"), "");
}

}  // namespace
