// A board with the gateway initialised over an erased EEPROM block 1, for
// tests that fit their own UARTs and scripted devices.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/eeprom.h"
#include "doubles.h"
#include "modbus/modbus.h"
#include "platform/board.h"
#include "platform/devices/eeprom.h"
#include "platform/rom_board.h"
#include "user/user.h"

struct ForwardingBase : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  vb::Eeprom24& chip = board.add_device<vb::Eeprom24>("");

  void SetUp() override {
    rom.power_up();
    _EE_Init(128, 26, 3, 2, 1);
    fake::reset(4, 9600);
    std::memset(mtModbusPort, 0, sizeof mtModbusPort);
    std::memset(iMemory_AO, 0, sizeof iMemory_AO);
    std::memset(iMemory_AI, 0, sizeof iMemory_AI);
    std::memset(iMemory_DO, 0, sizeof iMemory_DO);
    std::memset(iMemory_DI, 0, sizeof iMemory_DI);
    iDebugPort = iConsolePort = 0;
    iEnableUpLinkPort = 502;
    for (int s = 0; s < 8; ++s) Port502Start(s);
  }

  void TearDown() override { fake::off(); }

  void init() { InitModbus(iMemory_DI, iMemory_DO, iMemory_AI, iMemory_AO, 100, 100, 100, 100); }

  // A Modbus/TCP frame: transaction id, protocol 0, length, then the bytes
  // from the unit id.
  static std::string tcp(int tid, const std::string& frame) {
    std::string s;
    s.push_back(static_cast<char>(tid >> 8));
    s.push_back(static_cast<char>(tid));
    s.push_back(0);
    s.push_back(0);
    s.push_back(static_cast<char>(frame.size() >> 8));
    s.push_back(static_cast<char>(frame.size()));
    return s + frame;
  }
};
