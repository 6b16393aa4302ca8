/*
 * Runs the PAB4 driver against the board model and checks both sides: the values the driver
 * returns and the latch, converter codes and bus writes the model saw. Calibration texts go into
 * the model's EEPROM before PAB4_Init, which reads them into the gain and offset tables used by
 * the analog calls. The driver's state is global and not all of it is reset by PAB4_Init, so tests
 * set up what they rely on.
 */
#include "user/pab4.h"

#include <cmath>

#include "board/display5.h"
#include "board/eeprom.h"
#include "platform/devices/eeprom.h"
#include "platform/devices/max7219.h"
#include "tests/unit/user/ioboard_fixture.h"

namespace {

struct Pab4 : boardtest::IoboardTest {
  Pab4() : IoboardTest("PAB4") {}
};

// Without calibration texts all eight items fall back to defaults, one bit each, which gives 255.
// The default gain is full scale / 4095, so code 4095 reads as 20 and 10.
TEST_F(Pab4, BlankEepromGivesTheDefaults) {
  EXPECT_EQ(PAB4_Init(), 255);
  pab.set_input_code(0, 4095);
  pab.set_input_code(1, 4095);
  EXPECT_FLOAT_EQ(PAB4_AnalogIn(0), 20.0f);
  EXPECT_FLOAT_EQ(PAB4_AnalogIn(1), 10.0f);
  pab.set_input_code(1, 2048);
  EXPECT_NEAR(PAB4_AnalogIn(1), 2048 * 10.0 / 4095, 1e-5);
  EXPECT_EQ(pab.output_code(0), 0);  // Init leaves both outputs at 0 V
  EXPECT_EQ(pab.output_code(1), 0);
  EXPECT_EQ(pab.outputs(), 0u);
  EXPECT_EQ(PAB4_GetLibVersion(), 0x203);
}

TEST_F(Pab4, InputChannelsAreSelectedInTheLatch) {
  PAB4_Init();
  pab.set_input_code(0, 1000);
  pab.set_input_code(1, 3000);
  PAB4_Write_All_DO(5);
  EXPECT_NEAR(PAB4_AnalogIn(1), 3000 * 10.0 / 4095, 1e-4);
  EXPECT_EQ(pab.latch(), 0x15);  // channel 1 in bits 4-5, outputs kept
  EXPECT_NEAR(PAB4_AnalogIn(0), 1000 * 20.0 / 4095, 1e-4);
  EXPECT_EQ(pab.latch(), 0x05);
  // Only selects the channel; PAB4_AnalogInHex then converts whatever port 0 has selected, here
  // channel 1 with its 3000.
  PAB4_AnanlogInSetChannel(1);
  EXPECT_EQ(PAB4_AnalogInHex(), 3000);
  EXPECT_EQ(PAB4_iAIChannel, 0);  // set-channel leaves the last channel alone
}

TEST_F(Pab4, OutputCodesRoundAndClamp) {
  PAB4_Init();
  const std::pair<float, int> cases[] = {{10.0f, 4095}, {10.5f, 4095}, {-1.0f, 0},    {0.0f, 0},
                                         {5.0f, 2048},  {1e30f, 4095}, {NAN, 0},      {-1e30f, 0},
                                         {2.5f, 1024},  {0.0012f, 0},  {0.0013f, 1}};
  for (auto [volts, code] : cases) {
    PAB4_AnalogOut(1, volts);
    EXPECT_EQ(pab.output_code(1), code) << volts;
    EXPECT_EQ(pab.latch() & 0xC0, 0x80);  // channel 1's load line stays up
  }
  PAB4_AnalogOut(0, 10.0f);
  EXPECT_EQ(pab.output_code(0), 4095);
  EXPECT_EQ(pab.output_code(1), 1);  // untouched by channel 0's shift
}

// The mask of 7 keeps three bits, so 0xFF becomes 7, and clearing bit 1 leaves 5.
TEST_F(Pab4, DigitalOutputsUseTheShadowAndMask) {
  PAB4_Init();
  PAB4_Write_All_DO(0xFF);
  EXPECT_EQ(PAB4_Read_All_DO(), 7);
  EXPECT_EQ(pab.outputs(), 7u);
  PAB4_Write_One_DO(1, 0);
  EXPECT_EQ(pab.outputs(), 5u);
  EXPECT_EQ(PAB4_Read_One_DO(1), 0);
  PAB4_Write_One_DO(40, 1);  // no such bit: nothing changes
  EXPECT_EQ(PAB4_Read_All_DO(), 5);
  pab.set_inputs(6);
  EXPECT_EQ(PAB4_Read_All_DI(), 6);
  EXPECT_EQ(PAB4_Read_One_DI(2), 1);
  EXPECT_EQ(PAB4_Read_One_DI(3), 0);
  EXPECT_EQ(PAB4_Read_One_DI(-1), 0);
}

TEST_F(Pab4, ValidCalibrationTexts) {
  calibration(0, "00.48840");   // 20 mA / 4095 per count, x 100
  calibration(8, "+0.10000");
  calibration(16, "00.24420");
  calibration(24, "-0.50000");
  calibration(32, "00.24420");
  calibration(40, "+0.00000");
  calibration(48, "00.50000");  // 0.005 V per count
  calibration(56, "-1.00000");
  EXPECT_EQ(PAB4_Init(), 0);
  EXPECT_NEAR(PAB4_fAD_Gain[0], 0.004884f, 1e-7);
  EXPECT_FLOAT_EQ(PAB4_fAD_Offset[0], 0.1f);
  pab.set_input_code(1, 0);
  EXPECT_FLOAT_EQ(PAB4_AnalogIn(1), -0.5f);  // no lower limit here
  // The same raw 0 that PAB4_AnalogIn turns into -0.5 is raised to 0 by this conversion.
  EXPECT_FLOAT_EQ(PAB4_AnalogInHexToFloat(0, 1), 0.0f);
  PAB4_AnalogOut(1, 4.0f);  // (4 + 1) / 0.005
  EXPECT_EQ(pab.output_code(1), 1000);
}

// Texts that are not numbers of the expected form leave the default and set
// the item's bit; the others are taken.
TEST_F(Pab4, InvalidCalibrationTexts) {
  struct Case {
    int address;
    const char* text;
    int mask_bit;  // 0: valid
  };
  const Case cases[] = {
      {0, "10.00000", 1},  {0, "+0.24420", 1},  {0, "09e99", 1},      {8, "00.50000", 2},  {8, "+inf", 2},
      {8, "-nan", 2},      {8, "+", 2},         {8, "-  12", 2},      {32, "00.00000", 4}, {32, "0", 4},
      {40, "+1000", 8},    {16, "00.00000", 0}, {24, "-20.0000", 0},  {0, "0999", 0},     {8, "+9.99999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.address));
    // Makes all eight texts valid first, gains at multiples of 16 and offsets 8 bytes on, so a bit
    // in the result can come only from the one text replaced next. A gain of zero is accepted for
    // an input (address 16) but refused for an output (address 32).
    for (int a = 0; a < 64; a += 8) calibration(a, a % 16 == 0 ? "00.24420" : "+0.00000");
    calibration(c.address, c.text);
    XEE_Err = 0;
    EXPECT_EQ(PAB4_Init(), c.mask_bit);
  }
  // The last row's text is still in the EEPROM: just under 10, the value that marks an invalid
  // item.
  EXPECT_FLOAT_EQ(PAB4_Read_AD_CalibrationOffset(0), 9.99999f);
}

// A channel outside the two tables reads the default and sends nothing.
TEST_F(Pab4, ChannelsOutsideTheTables) {
  PAB4_Init();
  float v = 1;
  for (int ch : {2, -1, 100}) {
    EXPECT_TRUE(port0_writes([&] { v = PAB4_AnalogIn(ch); }).empty());
    EXPECT_EQ(v, 0.0f);
    EXPECT_TRUE(port0_writes([&] { PAB4_AnalogOut(ch, 5.0f); }).empty());
    EXPECT_TRUE(port0_writes([&] { PAB4_AnanlogInSetChannel(ch); }).empty());
    EXPECT_EQ(PAB4_AnalogInHexToFloat(4095, ch), 0.0f);
    board.trace_bus(true);
    EXPECT_EQ(PAB4_Read_DA_CalibrationGain(ch), 10.0f);
    board.trace_bus(false);
  }
  // port0_writes clears the trace at its start, so this covers the last channel's selection call
  // and its gain read, on every port and not only port 0.
  EXPECT_EQ(board.bus_trace().size(), 0u);
}

TEST_F(Pab4, SettlingDelayOnlyOnAChannelChange) {
  PAB4_Init();
  // Above the limit of 20, so it is ignored and the delay stays at the 0 set by PAB4_Init.
  PAB4_SetDelay(25);
  EXPECT_EQ(PAB4_GetDelay(), 0);
  PAB4_SetDelay(20);
  EXPECT_EQ(PAB4_GetDelay(), 20);
  // Measures in the board's own time, not in real time.
  auto took = [&](int ch) {
    vb::Time t = board.now();
    PAB4_AnalogIn(ch);
    return board.now() - t;
  };
  // PAB4_Init leaves PAB4_iAIChannel as an earlier test had it; this read makes channel 0 the last
  // one before anything is timed.
  PAB4_AnalogIn(0);
  EXPECT_LT(took(0), 5 * vb::kMs);
  EXPECT_GE(took(1), 19 * vb::kMs);
  EXPECT_LT(took(1), 5 * vb::kMs);
}

// Output-converter traffic on the shared clock PIO26 leaves the on-board
// EEPROM, the board EEPROM and the display undisturbed, and their transfers
// on the same clock never load a converter.
TEST_F(Pab4, SharedClockPin) {
  vb::Eeprom24& onboard = board.add_device<vb::Eeprom24>("");
  vb::Max7219& display = board.add_device<vb::Max7219>("");
  _EE_Init(128, 26, 3, 2, 1);
  Init5DigitLed();
  onboard.bytes()[7 * 256 + 10] = 0x5A;
  calibration(0, "00.48840");
  PAB4_Init();
  // 7.5 V is 3071.25 and gives code 3071, 2.5 V is 1023.75 and gives 1024. Both codes must survive
  // the EEPROM and display transfers that follow.
  PAB4_AnalogOut(0, 7.5f);
  PAB4_AnalogOut(1, 2.5f);
  EXPECT_EQ(EE_RandomRead(7, 10), 0x5A);
  XEE_Err = 0;
  XEE_InitByName(840);
  EXPECT_EQ(XEE_RandomRead(7, 1), '0');
  EXPECT_EQ(XEE_RandomRead(7, 2), '.');
  display.clear_frames();
  SHOW5DIGITLEDSEG(3, 0x5B);
  ASSERT_EQ(display.frames().size(), 1u);
  EXPECT_EQ(display.frames()[0], 0x035B);
  EXPECT_EQ(pab.output_code(0), 3071);
  EXPECT_EQ(pab.output_code(1), 1024);
  // Repeats the exchange the other way round: an output between two display transfers must change
  // neither the next frame nor channel 0's code.
  PAB4_AnalogOut(1, 5.0f);
  SHOW5DIGITLEDSEG(4, 0x30);
  EXPECT_EQ(display.frames().back(), 0x0430);
  EXPECT_EQ(pab.output_code(0), 3071);
  EXPECT_EQ(pab.output_code(1), 2048);
}

}  // namespace
