// The ROM operating system's program services: start with arguments, end
// with an exit code, the reset entry.
#include "platform/rom.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/board.h"
#include "platform/cpu.h"
#include "platform/rom_board.h"

namespace {

struct RomTest : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  void SetUp() override { rom.power_up(); }
};

// Packs two facts into one number: argc in the tens and, in the units, whether the last argument
// is /P10000. Two arguments with a match give 2 * 10 + 1 = 21.
int returns_argc(int argc, char** argv) { return argc * 10 + (std::string(argv[argc - 1]) == "/P10000"); }
void deep_exit() { rom_exit(42); }
// The return 0 must not be reached: rom_exit ends the program from inside the nested call, so its
// 42 has to come back from run_program.
int exits_from_a_nested_call(int, char**) {
  deep_exit();
  return 0;
}

TEST_F(RomTest, ProgramsGetTheirArgumentsAndEndWithTheirCode) {
  EXPECT_EQ(rom.run_program(returns_argc, {"gw-pab4", "/P10000"}), 21);
  EXPECT_EQ(rom.run_program(exits_from_a_nested_call, {"gw-pab4"}), 42);
}

int jumps_to_reset(int, char**) { rom_jump_reset(); }

TEST_F(RomTest, TheResetEntryResetsTheBoard) {
  vb::ResetCause cause{};
  int resets = 0;
  // The handler counts the reset and then throws, which leaves the running program and passes
  // through run_program to EXPECT_THROW.
  board.on_reset = [&](vb::ResetCause c) {
    cause = c;
    ++resets;
    throw vb::BoardReset{c};
  };
  EXPECT_THROW(rom.run_program(jumps_to_reset, {"x"}), vb::BoardReset);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(cause, vb::ResetCause::JumpToReset);
}

TEST_F(RomTest, PowerUpStateOfTheSystemArea) {
  EXPECT_EQ(rom.wdt_flag(), 1);
  auto* rec = static_cast<uint8_t*>(MK_FP(0xF000, 0));
  EXPECT_EQ(rec[0x00], 0xEB);
  EXPECT_EQ(rec[0x15], board.profile().module_type);
  EXPECT_TRUE(board.interrupts_enabled());
  // The counter at 0x40:0x6C is compared exactly: it has to start at 0 at power-up and gain one
  // per millisecond.
  board.run_until(board.now() + 3 * vb::kMs);
  EXPECT_EQ(*static_cast<uint32_t*>(MK_FP(0x40, 0x6C)), 3u);
}

}  // namespace
