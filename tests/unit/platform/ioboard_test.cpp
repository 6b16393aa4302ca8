/*
 * Fits one I/O board model at a time to a virtual board and checks it from both sides. The tests
 * set inputs or levels on the terminal side and read ports through the bus, or write a port and
 * look at the resulting outputs. The last test drives the same model through text commands. Each
 * test builds its own board, but steps within a test share the model's state, so their order
 * matters.
 */
#include "platform/devices/ioboard.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/board.h"
#include "platform/host/terminals.h"

namespace {

// The name must be one find_ioboard knows, because its result is dereferenced directly.
vb::Ioboard& fit(vb::Board& board, const char* name) {
  return board.add_device<vb::Ioboard>(*vb::find_ioboard(name), "");
}

TEST(IoboardBus, NoBoardReadsTheIdleBus) {
  vb::Board board;
  EXPECT_EQ(board.in8(0), 0xFF);
  EXPECT_EQ(board.in8(1), 0xFF);
  EXPECT_EQ(board.in16(0), 0xFFFF);
}

// Port reads with every input on and with none, and the outputs a latch of
// 0xFF drives, per board.
TEST(IoboardBus, PortsAndMasksPerBoard) {
  struct Case {
    const char* name;
    uint8_t port0_all, port0_none, port1_all, port1_none;
    uint32_t outputs;
  };
  // Bits without an input read 1: PAB4 with inputs off gives 0xF8, so only bits 0 to 2 follow its
  // inputs.
  const Case cases[] = {
      {"PAB4", 0xFF, 0xF8, 0xFF, 0xFF, 0x07}, {"PAB5", 0xFF, 0xF0, 0xFF, 0xFF, 0x0F},
      {"PAB6", 0xFF, 0xFF, 0xFF, 0xFF, 0x3F}, {"PAB7", 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
      {"PAB8", 0xFF, 0xFF, 0xFF, 0xC0, 0x7F}, {"PAB9", 0xFF, 0x00, 0xFF, 0xC0, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vb::Board board;
    vb::Ioboard& b = fit(board, c.name);
    b.set_inputs(0xFFFF);
    EXPECT_EQ(board.in8(0), c.port0_all);
    EXPECT_EQ(board.in8(1), c.port1_all);
    b.set_inputs(0);
    EXPECT_EQ(board.in8(0), c.port0_none);
    EXPECT_EQ(board.in8(1), c.port1_none);
    // The latch keeps the whole byte, while outputs() shows only the bits the board drives.
    board.out8(0, 0xFF);
    EXPECT_EQ(b.outputs(), c.outputs);
    EXPECT_EQ(b.latch(), 0xFF);
  }
}

TEST(IoboardBus, Pab9WordReadIsTwoByteCycles) {
  vb::Board board;
  vb::Ioboard& b = fit(board, "PAB9");
  b.set_inputs(0x2A5C);
  board.trace_bus(true);
  // The high byte 0x2A reads as 0x2A | 0xC0 = 0xEA.
  EXPECT_EQ(board.in16(0), 0xEA5C);  // bits 14 and 15 undriven
  ASSERT_EQ(board.bus_trace().size(), 2u);
  EXPECT_EQ(board.bus_trace()[1].port, 1);
}

TEST(IoboardLevels, LevelsMapOntoCodesOverTheNominalRange) {
  vb::Board board;
  vb::Ioboard& b = fit(board, "PAB5");
  // Levels outside -5 to 5 clamp to the end codes; 0.0 falls at 2047.5 and gives 2048.
  const std::pair<double, int> cases[] = {{-5.0, 0}, {5.0, 4095}, {0.0, 2048}, {-7.0, 0}, {9.0, 4095}};
  for (auto [level, code] : cases) {
    b.set_input_level(1, level);
    EXPECT_EQ(b.input_code(1), code) << level;
  }
  // The last case, 9.0, reads back as the clamped level.
  EXPECT_DOUBLE_EQ(b.input_level(1), 5.0);
  EXPECT_DOUBLE_EQ(b.output_level(0), -5.0);  // code 0 at power-up
}

TEST(IoboardTerminals, LineProtocol) {
  vb::Board board;
  vb::Ioboard& b = fit(board, "PAB4");
  // The lines run in order on one board: di 5 plus di1 makes 7, and refused commands leave it so.
  // Levels are held as codes: 10 on ai0 becomes 2048, which shows as 2048 * 20 / 4095 = 10.0024.
  const std::pair<const char*, const char*> cases[] = {
      {"board", "PAB4"},
      {"set di 5", "ok"},
      {"get di", "5"},
      {"get di1", "0"},
      {"set di1 1", "ok"},
      {"get di", "7"},
      {"set di 0x8", "error: more bits than the board's inputs"},
      {"set di3 1", "error: PAB4 has no terminal di3"},
      {"set di0 2", "error: an input is 0 or 1"},
      {"set ai0 10", "ok"},
      {"get ai0.code", "2048"},
      {"set ai1.code 4095", "ok"},
      {"get ai1", "10.0000"},
      {"set ai1.code 4096", "error: a code is 0 to 4095"},
      {"set ai0 nan", "error: bad level 'nan'"},
      {"set ai2 1", "error: PAB4 has no terminal ai2"},
      {"set do0 1", "error: outputs are read only"},
      {"get ao1.code", "0"},
      {"get do", "0"},
      {"get xx", "error: unknown terminal 'xx'"},
      {"get di.code", "error: unknown terminal 'di.code'"},
      {"frobnicate", "error: unknown command 'frobnicate' (try help)"},
      {"", "error: empty command"},
      {"show", "board=PAB4 di=7 do=0 ai0=10.0024mA ai1=10.0000V ao0=0.0000V ao1=0.0000V"},
  };
  for (auto [line, reply] : cases) EXPECT_EQ(vb::terminal_command(&b, line), reply) << line;
  EXPECT_EQ(b.inputs(), 7u);
  EXPECT_EQ(vb::terminal_command(nullptr, "board"), "none");
  EXPECT_EQ(vb::terminal_command(nullptr, "get di"), "error: no board fitted");
}

}  // namespace
