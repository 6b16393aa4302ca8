// One board cycle of a board image's user module, from the board's terminals
// to the Modbus tables and back. This file is built once per image (GW_IMAGE
// names it); each build checks its image's row of the table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/eeprom.h"
#include "platform/devices/eeprom.h"
#include "server/talm.h"
#include "tests/unit/user/ioboard_fixture.h"
#include "user/user.h"

namespace {

struct Row {
  const char* image;
  const char* board;
  int passes;  // one board cycle
  uint32_t inputs;
  std::vector<int> input_codes;
  std::vector<int16_t> holding;  // iMemory_AO from 0
  std::vector<uint8_t> coils;    // iMemory_DO from 0
  std::vector<int16_t> input_registers;
  std::vector<uint8_t> discrete_inputs;
  uint32_t outputs;
  std::vector<int> output_codes;
  bool demo;  // the demonstration machine runs
};

const Row kRows[] = {
    {"gw-pab4", "PAB4", 6, 0b101, {4095, 2048}, {32767, -1}, {1, 5, 0, 1},
     {32767, 16387}, {1, 0, 1, 0}, 0b011, {4095, 0}, true},
    {"gw-pab5", "PAB5", 6, 0b1010, {0, 4095, 2048}, {-32767}, {1, 0, 1, 1, 1},
     {-32767, 32767, 8}, {0, 1, 0, 1, 0}, 0b1101, {0}, true},
    {"gw-pab6", "PAB6", 5, 0, {4095, 0, 2048, 1000}, {}, {1, 1, 0, 1, 1, 1, 1, 1},
     {32767, 0, 16387, 8001}, {}, 0b111011, {}, true},
    {"gw-pab7", "PAB7", 2, 0, {4095, 0, 2048, 1, 100, 3000, 4095, 4095}, {}, {},
     {32767, 0, 16387, 8, 800, 24005, 32767, 0}, {}, 0, {}, false},
    {"gw-pab8", "PAB8", 2, 0b101010, {}, {}, {1, 1, 1, 0, 1, 1, 1, 1},
     {}, {0, 1, 0, 1, 0, 1, 0}, 0b1110111, {}, false},
    {"gw-pab9", "PAB9", 1, 0x2A5C, {}, {}, {},
     {}, {0, 0, 1, 1, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0}, 0, {}, false},
};

const Row& row() {
  for (const Row& r : kRows)
    if (std::string(r.image) == GW_IMAGE) return r;
  return kRows[0];
}

struct BoardImage : boardtest::IoboardTest {
  vb::Eeprom24& onboard = board.add_device<vb::Eeprom24>("");
  BoardImage() : IoboardTest(row().board) {}
  void SetUp() override {
    _EE_Init(128, 26, 3, 2, 1);
    port_no = 0;  // no serial port open: the board alone
    std::memset(iMemory_AO, 0, sizeof iMemory_AO);
    std::memset(iMemory_AI, 0, sizeof iMemory_AI);
    std::memset(iMemory_DO, 0, sizeof iMemory_DO);
    std::memset(iMemory_DI, 0, sizeof iMemory_DI);
    iScanIoboardProcess = 0;
  }
};

TEST_F(BoardImage, OneBoardCycleMovesTerminalsAndTables) {
  const Row& r = row();
  Port9999 = 9999;
  UserInit();
  EXPECT_EQ(Port9999, 0);
  EXPECT_EQ(iMemory_MB_AI, iMemory_AI);
  pab.set_inputs(r.inputs);
  for (size_t ch = 0; ch < r.input_codes.size(); ++ch) pab.set_input_code(int(ch), r.input_codes[ch]);
  for (size_t i = 0; i < r.holding.size(); ++i) iMemory_AO[i] = r.holding[i];
  for (size_t i = 0; i < r.coils.size(); ++i) iMemory_DO[i] = r.coils[i];
  for (int pass = 0; pass < r.passes; ++pass) UserLoopFun();
  EXPECT_EQ(iScanIoboardProcess, 0);
  for (size_t i = 0; i < r.input_registers.size(); ++i) EXPECT_EQ(iMemory_AI[i], r.input_registers[i]) << "AI " << i;
  for (size_t i = 0; i < r.discrete_inputs.size(); ++i) EXPECT_EQ(iMemory_DI[i], r.discrete_inputs[i]) << "DI " << i;
  EXPECT_EQ(pab.outputs(), r.outputs);
  for (size_t ch = 0; ch < r.output_codes.size(); ++ch) EXPECT_EQ(pab.output_code(int(ch)), r.output_codes[ch]);
  EXPECT_EQ(iMemory_AI[16], r.demo ? 0x5A1E : 0);
  EXPECT_EQ(iMemory_DI[17], r.demo ? 1 : 0);
}

TEST_F(BoardImage, StepsOutsideTheMachineGoBackToZero) {
  UserInit();
  for (int16_t step : {int16_t(-1), int16_t(row().passes), int16_t(100)}) EXPECT_EQ(ScanIoboard(step), 0) << step;
  for (int16_t step = 0; step < row().passes; ++step) EXPECT_EQ(ScanIoboard(step), (step + 1) % row().passes);
}

// Scaled inputs saturate instead of wrapping: an input offset far below the
// range (valid, and with no lower limit in most drivers) gives the smallest
// register; the PAB5's driver limits the value at -5 V first.
TEST_F(BoardImage, ScaledInputsSaturate) {
  if (row().input_codes.empty()) GTEST_SKIP() << "no analog inputs";
  calibration(8, "-90.0000");
  UserInit();
  pab.set_input_code(0, 0);
  for (int pass = 0; pass < row().passes; ++pass) UserLoopFun();
  EXPECT_EQ(iMemory_AI[0], std::string(row().board) == "PAB5" ? -32767 : -32768);
}

}  // namespace
