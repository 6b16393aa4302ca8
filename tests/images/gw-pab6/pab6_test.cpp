/*
 * Runs the PAB6 calls on a modelled board and checks results against its latch, outputs and port 0
 * writes.
 */
#include "variants/gw-pab6/pab6.h"

#include "tests/unit/user/ioboard_fixture.h"

namespace {

struct Pab6 : boardtest::IoboardTest {
  Pab6() : IoboardTest("PAB6") {}
};

TEST_F(Pab6, BlankEepromAndLimits) {
  EXPECT_EQ(PAB6_Init(), 3);
  pab.set_input_code(3, 4095);
  EXPECT_FLOAT_EQ(PAB6_AnalogIn(3), 10.0f);
  EXPECT_EQ(pab.latch(), 0xC0);
  EXPECT_FLOAT_EQ(PAB6_AnalogInHexToFloat(0), 0.0f);
  EXPECT_EQ(PAB6_GetLibVersion(), 0x203);
}

TEST_F(Pab6, OutputsAndChannels) {
  PAB6_Init();
  PAB6_Write_All_DO(0xFF);
  EXPECT_EQ(PAB6_Read_All_DO(), 0x3F);
  EXPECT_EQ(pab.outputs(), 0x3Fu);
  PAB6_Write_One_DO(0, 0);
  EXPECT_EQ(pab.outputs(), 0x3Eu);
  // The channel goes in the top two bits and the outputs stay below: 2 << 6 | 0x3E = 0xBE.
  EXPECT_EQ(port0_writes([&] { PAB6_AnanlogInSetChannel(2); }), std::vector<uint8_t>{0xBE});
  EXPECT_TRUE(port0_writes([&] { PAB6_AnalogIn(4); }).empty());
}

TEST_F(Pab6, NegativeOffsetHasNoLowerLimit) {
  calibration(8, "-1.00000");
  EXPECT_EQ(PAB6_Init(), 1);
  // Code 0 yields the bare offset, -1.0, not raised to 0.
  pab.set_input_code(0, 0);
  EXPECT_FLOAT_EQ(PAB6_AnalogIn(0), -1.0f);
}

}  // namespace
