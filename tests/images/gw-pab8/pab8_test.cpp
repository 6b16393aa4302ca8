/*
 * Checks that PAB8 outputs and inputs stay separate, through both the calls and the model's pins.
 */
#include "variants/gw-pab8/pab8.h"

#include "tests/unit/user/ioboard_fixture.h"

namespace {

struct Pab8 : boardtest::IoboardTest {
  Pab8() : IoboardTest("PAB8") {}
};

TEST_F(Pab8, InputsOnPortOneOutputsOnPortZero) {
  // A nonzero port makes the single 0 written by Init a real change.
  board.out8(0, 0x55);
  EXPECT_EQ(port0_writes([&] { EXPECT_EQ(PAB8_Init(), 0); }), std::vector<uint8_t>{0});
  PAB8_Write_All_DO(0xFF);
  EXPECT_EQ(PAB8_Read_All_DO(), 0x7F);
  EXPECT_EQ(pab.outputs(), 0x7Fu);
  PAB8_Write_One_DO(6, 0);
  EXPECT_EQ(PAB8_Read_One_DO(6), 0);
  // Clearing bit 6 of 0x7F leaves 0x3F.
  EXPECT_EQ(pab.outputs(), 0x3Fu);
  pab.set_inputs(0x21);
  EXPECT_EQ(PAB8_Read_All_DI(), 0x21);
  EXPECT_EQ(PAB8_Read_One_DI(5), 1);
  EXPECT_EQ(PAB8_Read_One_DI(6), 0);  // undriven bits are masked off
}

}  // namespace
