// Boards with the gateway initialised over an erased EEPROM block 1: on
// three external UARTs with a Modbus/TCP peer (GatewayFixture), or for tests
// that fit their own UARTs and scripted devices (ForwardingBase).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/eeprom.h"
#include "doubles.h"
#include "modbus/modbus.h"
#include "peer.h"
#include "platform/board.h"
#include "platform/devices/eeprom.h"
#include "platform/rom_board.h"
#include "serial/com.h"
#include "serial/uart.h"
#include "tests/unit/board/eeprom_board.h"
#include "tests/unit/serial/uart_fixture.h"
#include "user/user.h"

// COM1 and COM2 plus three external UARTs (COM3 to COM5) on memory wires.
constexpr int kOpenPorts = 5;

// The gateway's state as a fresh start leaves it, `ports` serial ports
// recorded by the doubles at `baud`.
inline void ResetGateway(int ports, uint32_t baud = 115200) {
  fake::reset(ports, baud);
  std::memset(mtModbusPort, 0, sizeof mtModbusPort);
  std::memset(iMemory_AO, 0, sizeof iMemory_AO);
  std::memset(iMemory_AI, 0, sizeof iMemory_AI);
  std::memset(iMemory_DO, 0, sizeof iMemory_DO);
  std::memset(iMemory_DI, 0, sizeof iMemory_DI);
  iDebugPort = iConsolePort = 0;
  iEnableUpLinkPort = 502;
}

inline void InitTables() { InitModbus(iMemory_DI, iMemory_DO, iMemory_AI, iMemory_AO, 100, 100, 100, 100); }

// A Modbus/TCP frame: transaction id, protocol 0, length, then the bytes
// from the unit id.
inline std::string tcp(int tid, const std::string& frame) {
  std::string s;
  s.push_back(static_cast<char>(tid >> 8));
  s.push_back(static_cast<char>(tid));
  s.push_back(0);
  s.push_back(0);
  s.push_back(static_cast<char>(frame.size() >> 8));
  s.push_back(static_cast<char>(frame.size()));
  return s + frame;
}

struct GatewayFixture : UartFixture {
  vb::Eeprom24& chip = board.add_device<vb::Eeprom24>("");
  static inline ModbusPeer peer;

  void TearDown() override {
    fake::off();
    peer.close();
    UartFixture::TearDown();
  }

  void SetUp() override {
    UartFixture::SetUp();
    fit({"16950", "16950", "16950"});
    for (int p = 3; p <= kOpenPorts; ++p) ASSERT_EQ(openPort(p), 0);
    _EE_Init(128, 26, 3, 2, 1);
    peer.open();
    ResetGateway(kOpenPorts);
    Port502Start(peer.socket);
  }

  static int openPort(int p) {
    switch (p) {
      case 3:
        return InstallCom_3(115200, 8, 0, 1);
      case 4:
        return InstallCom_4(115200, 8, 0, 1);
      default:
        return InstallCom_5(115200, 8, 0, 1);
    }
  }

  // Everything the port has sent once its output has drained.
  std::string serialOut(int port) {
    WaitTransmitOver(port);
    return wire(port).take_sent();
  }

  void init() { InitTables(); }

  // Every port out of gateway mode, so that foreign unit ids are dropped.
  void allPortsInTunnel() {
    for (int p = 1; p <= iTotalCOMPort; ++p) Set_COMEnableMode(p, COM_Talmer);
  }

  uint8_t* block0() { return chip.bytes().data(); }
  uint8_t* block1() { return chip.bytes().data() + 256; }
  // The baud rate of a ComSetting record in block 0.
  uint32_t storedBaud(int port) {
    const uint8_t* r = block0() + kEepComStride * (port - 1);
    return r[0] | (r[1] << 8) | (r[2] << 16) | (static_cast<uint32_t>(r[3]) << 24);
  }

  // Hands one read to the processor; returns everything sent back.
  static std::string request(const std::string& read) {
    static char buf[1570];
    std::memcpy(buf, read.data(), read.size());
    CmdPacket p{static_cast<int16_t>(peer.socket), static_cast<int16_t>(read.size()), buf};
    TalmCmdModbus(&p);
    return peer.drain();
  }

  // The reply frame from the unit id of a single-frame request.
  static std::string reply(const std::string& frame, int tid = 1) {
    std::string r = request(tcp(tid, frame));
    return r.size() >= 6 ? r.substr(6) : r;
  }
};

struct ForwardingBase : EepromBoard {
  void SetUp() override {
    EepromBoard::SetUp();
    ResetGateway(4, 9600);
    for (int s = 0; s < 8; ++s) Port502Start(s);
  }

  void TearDown() override { fake::off(); }

  void init() { InitTables(); }
};
