// A board with the ROM powered up and the on-board EEPROM (all erased, in
// memory), its driver set up on the standard pins.
#pragma once

#include <gtest/gtest.h>

#include "board/eeprom.h"
#include "platform/board.h"
#include "platform/devices/eeprom.h"
#include "platform/rom_board.h"

struct EepromBoard : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  vb::Eeprom24& chip = board.add_device<vb::Eeprom24>("");

  void SetUp() override {
    rom.power_up();
    _EE_Init(128, 26, 3, 2, 1);
  }
};
