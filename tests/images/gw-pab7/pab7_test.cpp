/*
 * Checks PAB7 start-up, channel selection and scaling against codes set on the modelled inputs.
 */
#include "variants/gw-pab7/pab7.h"

#include "tests/unit/user/ioboard_fixture.h"

namespace {

struct Pab7 : boardtest::IoboardTest {
  Pab7() : IoboardTest("PAB7") {}
};

TEST_F(Pab7, InitLeavesPortZeroAndChannelsWrap) {
  EXPECT_TRUE(port0_writes([&] { EXPECT_EQ(PAB7_Init(), 3); }).empty());
  EXPECT_EQ(PAB7_GetLibVersion(), 0x201);
  pab.set_input_code(1, 4095);
  EXPECT_FLOAT_EQ(PAB7_AnalogIn(9), 20.0f);  // channel 9 selects channel 1
  EXPECT_EQ(pab.latch(), 1);
  pab.set_input_code(7, 1000);
  EXPECT_NEAR(PAB7_AnalogIn(7), 1000 * 20.0 / 4095, 1e-4);
}

TEST_F(Pab7, RawConversionHasNoLimits) {
  calibration(8, "+5.00000");
  EXPECT_EQ(PAB7_Init(), 1);
  // The raw conversion gives 20 plus the offset of 5, so 25; the channel read below stops at 20
  // for the same code.
  EXPECT_FLOAT_EQ(PAB7_AnalogInHexToFloat(4095), 25.0f);
  pab.set_input_code(0, 4095);
  EXPECT_FLOAT_EQ(PAB7_AnalogIn(0), 20.0f);
}

}  // namespace
