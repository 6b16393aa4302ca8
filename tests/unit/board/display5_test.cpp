// The display driver's frames as the MAX7219 model latches them, the model's
// rendering, and other devices' traffic on the shared clock between frames.
#include "board/display5.h"

#include <gtest/gtest.h>

#include <vector>

#include "board/eeprom.h"
#include "board/pio.h"
#include "platform/devices/eeprom.h"
#include "platform/devices/max7219.h"
#include "tests/unit/board/fixture.h"

namespace {

struct DisplayFixture : boardtest::BoardTest {
  vb::Max7219& display = board.add_device<vb::Max7219>("");
  vb::Eeprom24& eeprom = board.add_device<vb::Eeprom24>("");
  void SetUp() override {
    _EE_Init(128, 26, 3, 2, 1);
    ClockHigh();  // as the pins come up before any EEPROM transfer
    Init5DigitLed();
  }
};

TEST_F(DisplayFixture, InitSendsTheFiveControlFramesInOrder) {
  EXPECT_EQ(display.frames(), (std::vector<uint16_t>{0x0C01, 0x0F00, 0x0900, 0x0A07, 0x0B04}));
  EXPECT_EQ(display.reg(vb::Max7219::kScanLimit), 4);
}

struct FrameCase {
  void (*show)(int, int);
  int digit, code;
  uint16_t frame;
};

TEST_F(DisplayFixture, FrameTable) {
  const FrameCase cases[] = {
      {SHOW5DIGITLED, 3, 8, 0x037F},         {SHOW5DIGITLEDWITHDOT, 1, 15, 0x01C7},
      {SHOW5DIGITLED, 5, 16, 0x0500},        {SHOW5DIGITLED, 2, 7, 0x0272},
      {SHOW5DIGITLED, 4, 17, 0x0401},        {SHOW5DIGITLED, 1, 18, 0x0180},
      {SHOW5DIGITLEDSEG, 2, 0x37, 0x0237},   {SHOW5DIGITLEDSEG, 4, 0xE7, 0x04E7},
      {SHOW5DIGITLED, 3, 19, 0x0300},         // outside the font: blank
      {SHOW5DIGITLEDWITHDOT, 5, -1, 0x0580},  // outside the font: the point alone
  };
  for (const FrameCase& c : cases) {
    display.clear_frames();
    c.show(c.digit, c.code);
    EXPECT_EQ(display.frames(), std::vector<uint16_t>{c.frame}) << c.digit << "," << c.code;
  }
}

TEST_F(DisplayFixture, RendersDigitsPointsAndUnknownPatterns) {
  SHOW5DIGITLEDWITHDOT(1, 15);
  SHOW5DIGITLEDWITHDOT(2, 1);
  SHOW5DIGITLEDWITHDOT(3, 0);
  SHOW5DIGITLEDWITHDOT(4, 0);
  SHOW5DIGITLEDWITHDOT(5, 1);
  EXPECT_EQ(display.text(), "F.1.0.0.1.");
  SHOW5DIGITLEDSEG(3, 0x55);
  EXPECT_EQ(display.text(), "F.1.?0.1.");
  WRITE_TO_7219(0x0C, 0);  // shutdown
  EXPECT_EQ(display.text(), "     ");
  WRITE_TO_7219(0x0C, 1);
  WRITE_TO_7219(0x0F, 1);  // display test
  EXPECT_EQ(display.text(), "8.8.8.8.8.");
}

TEST_F(DisplayFixture, OtherTrafficOnTheSharedClockChangesNothing) {
  SHOW5DIGITLED(1, 1);
  SHOW5DIGITLED(2, 2);
  const std::string shown = display.text();
  size_t frames = display.frames().size();
  // A load after fewer than 16 bits since the last one latches nothing.
  SetPio(5, 1);
  for (int i = 0; i < 9; ++i) ClockHighLow();
  SetPioLowHigh(6);
  EXPECT_EQ(display.frames().size(), frames);
  // EEPROM transfers, expansion-board style pulses and a half frame with
  // the data pin high, none of them followed by the display's load.
  uint8_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8}, in[8] = {};
  EE_WriteEnable();
  ASSERT_EQ(EE_MultiWrite(3, 0, 8, out), 0);
  EE_WriteProtect();
  ASSERT_EQ(EE_MultiRead(3, 0, 8, in), 0);
  EXPECT_EQ(in[7], 8);
  SetPio(5, 1);
  for (int i = 0; i < 7; ++i) ClockHighLow();
  for (int i = 0; i < 5; ++i) {
    ClockHigh();
    ClockLow();
  }
  EXPECT_EQ(display.text(), shown);
  EXPECT_EQ(display.frames().size(), frames);
  // The next frame is whole: its 16 bits come after all that traffic.
  SHOW5DIGITLED(3, 3);
  EXPECT_EQ(display.frames().back(), 0x0379);
  EXPECT_EQ(display.text(), "123  ");
}

}  // namespace
