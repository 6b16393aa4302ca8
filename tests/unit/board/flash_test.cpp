// The flash driver against the flash model: detection, the segment range,
// and results that never report success for bytes the chip did not take.
#include "board/flash.h"

#include <gtest/gtest.h>

#include "tests/unit/board/flash_fixture.h"

namespace {

using flashtest::FlashTest;

TEST_F(FlashTest, DetectsOnceAndRefusesSegmentsOutsideTheDisks) {
  EXPECT_EQ(FlashErase(0xF000), kFlashBadSegment);
  EXPECT_EQ(FlashErase(0x6000), kFlashBadSegment);
  EXPECT_EQ(FlashWrite(0xEFFF, 0x0010, 0), kFlashBadSegment);  // reaches the ROM's sector
  EXPECT_EQ(flash.erases() + flash.programs(), 0);
  EXPECT_EQ(FlashReadId(), 0xA4C2);  // the detection ran at the first call above
  int detection = flash.autoselects();
  EXPECT_EQ(FlashReadId(), 0xA4C2);
  EXPECT_EQ(flash.autoselects(), detection);
  EXPECT_EQ(FlashSize, 512);
  EXPECT_EQ(StartSector, 0x8000);
  EXPECT_EQ(FlashWrite(0x8000, 5, 0x5A), kFlashDone);
  EXPECT_EQ(*chip(0x80005), 0x5A);
  EXPECT_EQ(FlashErase(0x8000), kFlashDone);
  EXPECT_EQ(*chip(0x80005), 0xFF);
  EXPECT_TRUE(board.interrupts_enabled());
}

TEST(FlashDriver, ChipTypesBySize) {
  {
    flashtest::FlashBench bench(256);
    EXPECT_EQ(FlashReadId(), 0xB0C2);
    EXPECT_EQ(FlashSize, 256);
    EXPECT_EQ(StartSector, 0xC000);
    EXPECT_EQ(FlashErase(0x8000), kFlashBadSegment);
  }
  {
    flashtest::FlashBench bench;
    bench.flash.set_device_code(0x11);
    FlashReadId();
    EXPECT_EQ(FlashSize, 0);
    EXPECT_EQ(StartSector, 0x8000);
  }
  {
    vb::Profile p;
    p.cpu_mhz = 80;
    flashtest::FlashBench bench(p);
    bench.flash.set_write_protect(true);
    EXPECT_EQ(FlashGetWpStatus(), 1);
    EXPECT_EQ(FlashReadId(), 0xB5C2);  // no identifier read from a protected chip
    EXPECT_EQ(FlashSize, 512);
  }
}

TEST_F(FlashTest, FailuresAreReportedNeverSuccess) {
  flash.set_failing(true);
  EXPECT_EQ(FlashWrite(0x8000, 0, 0x00), kFlashFailed);
  EXPECT_EQ(FlashErase(0x9000), kFlashFailed);
  EXPECT_EQ(*chip(0x80000), 0xFF);
  flash.set_failing(false);
  EXPECT_EQ(FlashWrite(0x8000, 0, 0x00), kFlashDone);       // back in read mode
  EXPECT_EQ(FlashWrite(0x8000, 0, 0x01), kFlashNotStored);  // a cleared bit cannot come back
  flash.set_write_protect(true);
  EXPECT_EQ(FlashWrite(0x8000, 1, 0x00), kFlashNotStored);
  EXPECT_EQ(FlashErase(0x8000), kFlashNotStored);
  EXPECT_EQ(*chip(0x80000), 0x00);
  EXPECT_TRUE(board.interrupts_enabled());
}

}  // namespace
