// A board with the flash, the on-board EEPROM and the server's tables, and
// one client connection on kit socket kClient whose reads and sends the
// harness serves (support.h): for the command port, the setup page, the
// Telnet console and the UDP service.
#pragma once

#include <cstring>

#include "board/eeprom.h"
#include "net/hosttable.h"
#include "platform/kit/kit_api.h"
#include "server/comport.h"
#include "server/port10k.h"
#include "server/socktab.h"
#include "server/talm.h"
#include "settings/eepsettings.h"
#include "support.h"
#include "tests/unit/board/flash_fixture.h"

namespace fuzz {

constexpr int kClient = 5;
inline const uint8_t kMac[6] = {0x00, 0x0a, 0xbc, 0xde, 0x01, 0xf2};

struct NetBoard {
  flashtest::FlashBench bench;
  NetDataRow host{};
  NetDataRow gateway{};

  NetBoard() {
    const uint8_t ip[4] = {192, 168, 255, 1}, mask[4] = {255, 255, 0, 0}, gw[4] = {192, 168, 0, 1};
    std::memcpy(host.ip, ip, 4);
    std::memcpy(host.mask, mask, 4);
    std::memcpy(gateway.ip, gw, 4);
    SetEid(kMac);
    SetIp(ip);
    SetMask(mask);
    SetGateway(gw);
    for (int i = 0; i < 4; ++i) ComData[i] = {115200, 8, 0, 1, 0};
    TalmInitComPort();  // the ports the board has, and the server's call pointers at their drivers
    ports = port_no;
  }
  ~NetBoard() { TalmExit(); }
  int16_t ports;
  // Before each input: the client connected, the server's modes as at start.
  void Reset() {
    NetHost = &host;
    NetGateway = &gateway;
    SocketType[kClient] = 2;
    TcpPortIdx[kClient] = 0;
    sst[kClient].flag = 1;
    EchoMode = 0;
    EndChar = 0;
    SetEndStr();
    QuitTalmer = ResetTalmr = RestartTalmer = 0;
    bTalmEnableWDT = 0;
    port_no = ports;
    OpMode = 0;
  }
};

}  // namespace fuzz
