// A module with an expansion board fitted, for the board drivers' tests: the
// board's terminals and EEPROM are the model's.
#pragma once

#include <cstring>
#include <functional>
#include <string>

#include "board/xeeprom.h"
#include "platform/devices/ioboard.h"
#include "tests/unit/board/fixture.h"

namespace boardtest {

struct IoboardTest : BoardTest {
  vb::Ioboard& pab;

  explicit IoboardTest(const char* name) : pab(board.add_device<vb::Ioboard>(*vb::find_ioboard(name), "")) {
    XEE_Err = 0;
  }
  // A calibration text at a byte of block 7 (padded with blanks to 8 bytes).
  void calibration(int address, const std::string& text) {
    std::string padded = (text + "        ").substr(0, 8);
    std::memcpy(pab.eeprom()->bytes().data() + 7 * 256 + address, padded.data(), 8);
  }
  // Writes to I/O port 0 during fn.
  std::vector<uint8_t> port0_writes(const std::function<void()>& fn) {
    board.bus_trace().clear();
    board.trace_bus(true);
    fn();
    board.trace_bus(false);
    std::vector<uint8_t> out;
    for (auto& a : board.bus_trace())
      if (a.write && a.port == 0) out.push_back(uint8_t(a.value));
    return out;
  }
};

}  // namespace boardtest
