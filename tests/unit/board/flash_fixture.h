// A board with the flash (in memory), the on-board EEPROM and the ROM powered
// up after both, and the flash driver's and disks' globals back at their
// start values.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/board.h"
#include "platform/devices/eeprom.h"
#include "platform/devices/flash.h"
#include "platform/rom_board.h"
#include "tests/unit/board/fixture.h"

namespace flashtest {

inline void reset_flash_globals() {
  FlashId = 0;
  FlashSize = 0;
  StartSector = 0x8000;
  fCheck = 0;
  bNotGetSizeAB = 1;
  FX_FileDateTimeMode = 0;
  FX_ResetWriter();
  CRC16_Table = nullptr;  // its heap went with the last board
  CRC16_Set(0);
  while (CRC16_Pop() == 0) {
  }
  bNeedDisableHighRam = 1;
}

inline vb::Profile profile_with_flash(int kib) {
  vb::Profile p;
  p.flash_kib = kib;
  return p;
}

struct FlashBench {
  explicit FlashBench(int kib = 512) : FlashBench(profile_with_flash(kib)) {}
  explicit FlashBench(vb::Profile profile)
      : board(std::move(profile)),
        flash(board.add_device<vb::AmdFlash>(std::string(), uint32_t(board.profile().flash_kib) * 1024)),
        eeprom(board.add_device<vb::Eeprom24>(std::string())) {
    rom = std::make_unique<vb::Rom>(board, std::make_unique<vb::MemoryConsole>());
    rom->power_up();
    boardtest::reset_library_globals();
    reset_flash_globals();
    _EE_Init(128, 26, 3, 2, 1);
  }
  vb::Board board;
  vb::AmdFlash& flash;
  vb::Eeprom24& eeprom;
  std::unique_ptr<vb::Rom> rom;
};

struct FlashTest : ::testing::Test {
  FlashBench bench;
  vb::Board& board = bench.board;
  vb::AmdFlash& flash = bench.flash;
  // The split word of EEPROM block 7 (bytes 254, 255).
  void set_split(uint16_t word) {
    bench.eeprom.bytes()[7 * 256 + 254] = uint8_t(word);
    bench.eeprom.bytes()[7 * 256 + 255] = uint8_t(word >> 8);
  }
  uint8_t* chip(uint32_t linear) { return flash.bytes().data() + (linear - flash.base()); }
};

}  // namespace flashtest
