/*
 * Drives the XEE_ EEPROM routines on an emulated board and compares their return codes with the
 * bytes in the emulated chip. The fixture powers the board up, clears the global XEE_Err and
 * selects pin group 840 before a test body runs, because the pin choice and the error live in
 * globals. Tests plant or inspect cells directly through chip.bytes(), so a read is not checked
 * merely against a write by the same routines. The last case runs on a board without the module.
 */
#include "board/xeeprom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/pio.h"
#include "platform/board.h"
#include "platform/devices/eeprom.h"
#include "platform/devices/ioboard.h"
#include "platform/devices/pio.h"
#include "platform/rom_board.h"

namespace {

// A module with a PAB4 fitted (board EEPROM on PIO26 / PIO10 / PIO0).
struct XeeFixture : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  vb::Ioboard& pab = board.add_device<vb::Ioboard>(*vb::find_ioboard("PAB4"), "");
  vb::Eeprom24& chip = *pab.eeprom();

  void SetUp() override {
    rom.power_up();
    XEE_Err = 0;
    ASSERT_EQ(XEE_InitByName(840), 0);
  }
  uint8_t& at(int block, int byte) { return chip.bytes()[size_t(block * 256 + byte)]; }
  size_t bus_accesses(const std::function<void()>& fn) {
    board.bus_trace().clear();
    board.trace_bus(true);
    fn();
    board.trace_bus(false);
    return board.bus_trace().size();
  }
};

TEST_F(XeeFixture, BoardCodesSelectThePinGroups) {
  EXPECT_EQ(XEE_InitByName(850), 0);
  EXPECT_EQ(XEE_DATA_Pin, 14);
  EXPECT_EQ(XEE_DATA_InMode, 1);
  EXPECT_EQ(XEE_InitByName(1), -1);
  EXPECT_EQ(XEE_DATA_Pin, 14);  // unchanged
  EXPECT_EQ(XEE_InitByName(840), 0);
  EXPECT_EQ(XEE_DATA_Pin, 10);
  EXPECT_EQ(XEE_DATA_InMode, 2);
  EXPECT_EQ(XEE_CLK_Pin, 26);
  EXPECT_EQ(XEE_WP_Pin, 0);
  EXPECT_EQ(board.pio().mode(10), 0);
}

TEST_F(XeeFixture, BadAddressesAreRefusedWithoutBusTraffic) {
  uint8_t buf[40] = {};
  int rc = 0;
  EXPECT_EQ(bus_accesses([&] { rc = XEE_MultiRead(8, 0, 4, buf); }), 0u);
  EXPECT_EQ(rc, -10);
  EXPECT_EQ(bus_accesses([&] { rc = XEE_MultiRead(0, 256, 4, buf); }), 0u);
  EXPECT_EQ(rc, -9);
  EXPECT_EQ(XEE_MultiRead(0, 0, 0, buf), 0);
  EXPECT_EQ(XEE_RandomRead(-1, 0), -10);
  EXPECT_EQ(XEE_ReadNext(8), -10);
  EXPECT_EQ(XEE_RandomWrite(0, 300, 1), -9);
  // Block 7 and byte 250 are valid by themselves, but 250 + 10 = 260 passes the end of the last
  // block, and that has its own code.
  EXPECT_EQ(XEE_MultiWrite_A(7, 250, 10, buf), -2);
  EXPECT_EQ(XEE_MultiWrite_A(0, 256, 1, buf), -9);
}

TEST_F(XeeFixture, WritesSplitAtPagesAndReadsRunOnIntoTheNextBlock) {
  std::vector<uint8_t> data(30);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x40 + i);
  XEE_WriteEnable();
  ASSERT_EQ(XEE_MultiWrite_A(0, 10, 30, data.data()), 0);
  XEE_WriteProtect();
  EXPECT_EQ(chip.write_cycles(), 3);  // bytes 10-15, 16-31, 32-39
  EXPECT_FALSE(chip.busy());
  EXPECT_TRUE(board.pio().level(0));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(at(0, 10 + i), data[size_t(i)]) << i;

  at(2, 254) = 0x11, at(2, 255) = 0x22, at(3, 0) = 0x33;
  uint8_t back[3] = {};
  ASSERT_EQ(XEE_MultiRead(2, 254, 3, back), 0);
  EXPECT_EQ(back[0], 0x11);
  EXPECT_EQ(back[2], 0x33);
  // The read above ended at block 3 byte 0, so the chip's current address is now byte 1.
  at(3, 1) = 0x44;
  EXPECT_EQ(XEE_ReadNext(3), 0x44);
  // Byte 12 got the third byte of the write at 10, which is 0x40 + 2.
  EXPECT_EQ(XEE_RandomRead(0, 12), 0x42);
}

TEST_F(XeeFixture, WriteProtectRefusesDataAndTheWriteSaysSo) {
  XEE_WriteProtect();
  uint8_t data[20] = {1, 2, 3};
  EXPECT_EQ(XEE_RandomWrite(1, 5, 0x55), -1);
  EXPECT_EQ(XEE_MultiWrite(1, 16, 3, data), -1);
  EXPECT_EQ(XEE_MultiWrite_A(1, 10, 20, data), -1);
  EXPECT_EQ(at(1, 5), 0xFF);
  EXPECT_EQ(at(1, 16), 0xFF);
  EXPECT_EQ(at(1, 10), 0xFF);
}

TEST(XeeAbsent, ReadsTheIdleLineSkipsLaterPollingAndReportsIt) {
  vb::Board board;
  vb::Rom rom{board};
  rom.power_up();
  XEE_Err = 0;
  XEE_InitByName(860);
  uint8_t buf[8];
  // Zeroed first, so that the 0xFF bytes checked below must come from the read.
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(XEE_MultiRead(7, 0, 8, buf), -1);
  for (uint8_t b : buf) EXPECT_EQ(b, 0xFF);
  EXPECT_EQ(XEE_WaitAckCount, kXeePollAttempts);
  vb::Time first = board.now();
  EXPECT_EQ(XEE_RandomRead(7, 8), 0xFF);
  EXPECT_LT(board.now() - first, vb::kMs);  // no second polling
  EXPECT_EQ(XEE_MultiWrite(7, 0, 4, buf), -1);
  EXPECT_EQ(XEE_RandomWrite(7, 0, 1), -1);
}

}  // namespace
