// A fresh board with the ROM powered up, run unpaced on its virtual clock,
// and the board library's globals back at their start values.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "board/board.h"
#include "platform/board.h"
#include "platform/cpu.h"
#include "platform/rom.h"
#include "platform/rom_board.h"

namespace boardtest {

inline void reset_library_globals() {
  UseTimer = 0;
  UserTimerFunction = Utimer;
  UserTimer1cFunction = Utimer;
  TimerCount = 0;
  StopWatchMode = 0;
  for (int i = 0; i < 8; ++i) {
    StopWatchValue[i] = 0;
    CountDownTimer[i] = 0;
  }
  _CpuSpeed = 40;
  __BaudDiv__ = 2500000;
  Unit_ms = 10000;
  Unit_ms1 = 1000;
  Unit_ms2 = 100;
  DelayCnt_ms = 1000;
  SetDelayTimer(0);
  ResetDelimiter();
  bLfMode = 0;
}

// Board and ROM for one test. The board is built before the fixture's body
// so that profile-specific tests can make their own in a nested scope.
struct Bench {
  explicit Bench(vb::Profile profile = {}) : board(std::move(profile)) {
    auto c = std::make_unique<vb::MemoryConsole>();
    console = c.get();
    rom = std::make_unique<vb::Rom>(board, std::move(c));
    rom->power_up();
    reset_library_globals();
  }
  vb::Board board;
  vb::MemoryConsole* console;
  std::unique_ptr<vb::Rom> rom;
};

struct BoardTest : ::testing::Test {
  Bench bench;
  vb::Board& board = bench.board;
  vb::Rom& rom = *bench.rom;
  std::string& console_out() { return bench.console->out; }
  void run_for(vb::Time dt) { board.run_until(board.now() + dt); }
  uint32_t& tick_counter() { return *static_cast<uint32_t*>(MK_FP(kBiosDataSeg, kTickCounterOff)); }
  // Run until just after the next tick edge (within one microsecond).
  void to_tick_edge() {
    uint32_t t = rom.ticks();
    while (rom.ticks() == t) run_for(vb::kUs);
  }
};

// Sits in front of a device's ports and records whether interrupts were
// masked at each access, to check read-modify-writes.
class MaskSpy : public vb::IoDevice {
 public:
  MaskSpy(vb::Board& board, vb::IoDevice* inner, uint16_t first, uint16_t last) : board_(board), inner_(inner) {
    board.map_io(first, last, this);
  }
  uint16_t io_read(uint16_t port) override {
    masked.push_back(!board_.interrupts_enabled());
    return inner_->io_read(port);
  }
  void io_write(uint16_t port, uint16_t value) override {
    masked.push_back(!board_.interrupts_enabled());
    inner_->io_write(port, value);
  }
  bool all_masked() const {
    for (bool m : masked)
      if (!m) return false;
    return !masked.empty();
  }
  std::vector<bool> masked;

 private:
  vb::Board& board_;
  vb::IoDevice* inner_;
};

}  // namespace boardtest
