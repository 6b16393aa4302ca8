/*
 * Checks the PAB5 driver against a simulated board: voltage to converter code both ways, the latch
 * that digital outputs and input channel share, channel limits, and calibration texts from the
 * EEPROM. Tests call PAB5_Init before using the channels, after any calibration text is stored.
 */
#include "variants/gw-pab5/pab5.h"

#include "tests/unit/user/ioboard_fixture.h"

namespace {

struct Pab5 : boardtest::IoboardTest {
  Pab5() : IoboardTest("PAB5") {}
};

TEST_F(Pab5, BlankEepromGivesTheDefaultsAndMidScale) {
  EXPECT_EQ(PAB5_Init(), 15);
  EXPECT_EQ(pab.output_code(0), 2048);  // 0.0 V, never 2047
  EXPECT_FLOAT_EQ(PAB5_AnalogInHexToFloat(0), -5.0f);
  EXPECT_FLOAT_EQ(PAB5_AnalogInHexToFloat(4095), 5.0f);
  // Codes are (volts + 5) * 409.5, rounded and held to 0..4095: 2.5 V gives 3071.25, so 3071.
  const std::pair<float, int> cases[] = {{0.0f, 2048}, {5.0f, 4095}, {6.0f, 4095}, {-5.0f, 0}, {-9.0f, 0}, {2.5f, 3071}};
  for (auto [volts, code] : cases) {
    PAB5_AnalogOut(7, volts);  // one output whatever the channel
    EXPECT_EQ(pab.output_code(0), code) << volts;
  }
}

TEST_F(Pab5, InputsShareTheOutputConvertersDataPin) {
  PAB5_Init();
  pab.set_input_code(2, 3000);
  PAB5_Write_All_DO(0xFF);
  EXPECT_EQ(PAB5_Read_All_DO(), 0x0F);
  EXPECT_TRUE(port0_writes([&] { PAB5_AnalogOut(0, 1.0f); }).empty());
  EXPECT_NEAR(PAB5_AnalogIn(2), 3000 * 10.0 / 4095 - 5.0, 1e-4);
  // The low four bits are the digital outputs, which selecting a channel must preserve.
  EXPECT_EQ(pab.latch(), 0x8F);  // channel 2 in bits 6-7
  PAB5_AnalogOut(0, -2.5f);
  EXPECT_EQ(pab.output_code(0), 1024);
  EXPECT_EQ(PAB5_AnalogInHex(), 3000);
  pab.set_inputs(0x9);
  EXPECT_EQ(PAB5_Read_All_DI(), 0x9);
  EXPECT_EQ(PAB5_Read_One_DI(3), 1);
}

TEST_F(Pab5, ChannelsOutsideTheBoardSendNothing) {
  PAB5_Init();
  // Starts nonzero so that the 0.0 below must come from the call.
  float v = 1;
  EXPECT_TRUE(port0_writes([&] { v = PAB5_AnalogIn(3); }).empty());
  EXPECT_EQ(v, 0.0f);
  EXPECT_TRUE(port0_writes([&] { PAB5_AnanlogInSetChannel(-1); }).empty());
  EXPECT_EQ(port0_writes([&] { PAB5_AnanlogInSetChannel(1); }), std::vector<uint8_t>{0x40});
}

TEST_F(Pab5, CalibrationTexts) {
  calibration(0, "00.24420");
  calibration(8, "-4.00000");
  calibration(16, "00.50000");
  calibration(24, "-inf");
  // Only bit 3 is set, for the rejected fourth text; a blank EEPROM sets all four.
  EXPECT_EQ(PAB5_Init(), 8);
  EXPECT_FLOAT_EQ(PAB5_fDA_Offset, -5.0f);
  EXPECT_FLOAT_EQ(PAB5_AnalogInHexToFloat(0), -4.0f);
  PAB5_AnalogOut(0, 0.0f);  // 5 V above the offset at 5 mV per code
  EXPECT_EQ(pab.output_code(0), 1000);
}

}  // namespace
