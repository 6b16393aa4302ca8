// A board with the on-board EEPROM and a real kit connection, for the
// configuration commands: run a command text through the dispatcher and read
// what the client receives.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/eeprom.h"
#include "net/hosttable.h"
#include "platform/devices/eeprom.h"
#include "server/comport.h"
#include "server/port10k.h"
#include "server/socktab.h"
#include "settings/eepsettings.h"
#include "tests/unit/board/fixture.h"
#include "tests/unit/server/command_client.h"
#include "tests/unit/server/kit_peer.h"

namespace configtest {

struct ConfigFixture : ::testing::Test {
  boardtest::Bench bench;
  vb::Board& board = bench.board;
  vb::Eeprom24& chip = board.add_device<vb::Eeprom24>("");
  KitPeer client;
  int16_t saved_echo = EchoMode, saved_udp = bSupportUdp, saved_dhcp = bUseDhcp, saved_opmode = OpMode;
  int16_t saved_broadcast = bAcceptBroadcast, saved_led = bLedControl;
  uint32_t saved_system = ulSystemTimeout, saved_socket = ulSocketTimeout;
  char saved_name[kModuleNameLen + 1];

  void SetUp() override {
    std::memcpy(saved_name, ModuleName, sizeof ModuleName);
    _EE_Init(128, 26, 3, 2, 1);
    InstallSocketCloseHooks();
    ASSERT_TRUE(OpenCommandClient(client));
    NameKR52T = '0';  // the server name is made on its first use
    ServerNameBuf[0] = 0;
    NetHost = NetGateway = nullptr;  // no stack started by an earlier test
  }
  void TearDown() override {
    SocketType[client.kit_socket] = 0;
    sst[client.kit_socket].flag = 0;
    client.close();
    EchoMode = saved_echo, bSupportUdp = saved_udp, bUseDhcp = saved_dhcp, OpMode = saved_opmode;
    bAcceptBroadcast = saved_broadcast, bLedControl = saved_led;
    ulSystemTimeout = saved_system, ulSocketTimeout = saved_socket;
    std::memcpy(ModuleName, saved_name, sizeof ModuleName);
    EndChar = 0;
    SetEndStr();
  }

  // The command in a buffer that holds `stale` behind it, as a reused
  // receive buffer would.
  std::string run(const std::string& text, const std::string& stale = "") {
    static char buf[kReadBufferSize];
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, text.data(), text.size());
    std::memcpy(buf + text.size(), stale.data(), stale.size());
    CmdPacket p{int16_t(client.kit_socket), int16_t(text.size()), buf};
    TalmPort10000Cmd(&p);
    return client.read();
  }
  uint8_t* block0() { return chip.bytes().data(); }
  uint8_t* block7() { return chip.bytes().data() + 7 * 256; }
};

struct Case {
  const char* text;
  const char* reply;
};

}  // namespace configtest
