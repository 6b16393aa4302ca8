// The flash model through bus cycles: the command set, its status, failure,
// write protection, the locked ROM sector, the high-RAM window and the image
// file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/cpu.h"
#include "platform/devices/flash.h"
#include "platform/devices/pio.h"
#include "platform/host/statefile.h"
#include "tests/unit/board/flash_fixture.h"

namespace {

using flashtest::FlashTest;

uint16_t Seg(uint32_t linear) { return uint16_t(linear >> 4); }
uint16_t Off(uint32_t linear) { return uint16_t(linear & 15); }
uint8_t Read(uint32_t linear) { return peekb(Seg(linear), Off(linear)); }
void Write(uint32_t linear, uint8_t v) { pokeb(Seg(linear), Off(linear), v); }
uint8_t Plain(uint32_t linear) { return *static_cast<uint8_t*>(linear_to_ptr(linear)); }

void Command(uint8_t c) {
  Write(0xC5555, 0xAA);
  Write(0xC2AAA, 0x55);
  Write(0xC5555, c);
}

// Status reads until two in a row agree on DQ6; returns the reads taken and
// whether DQ5 was seen.
struct Poll {
  int reads = 0;
  bool dq5 = false;
};
Poll PollDone(uint32_t linear, int limit = 1000) {
  Poll p;
  uint8_t prev = Read(linear);
  for (p.reads = 1; p.reads < limit; ++p.reads) {
    uint8_t cur = Read(linear);
    if (!((prev ^ cur) & 0x40)) return p;
    if (prev & 0x20) p.dq5 = true;
    prev = cur;
  }
  return p;
}

void Program(uint32_t linear, uint8_t v) {
  Command(0xA0);
  Write(linear, v);
}

void EraseSector(uint32_t linear) {
  Command(0x80);
  Write(0xC5555, 0xAA);
  Write(0xC2AAA, 0x55);
  Write(linear, 0x30);
}

TEST_F(FlashTest, ProgramClearsBitsOnlyAndTogglesWhileBusy) {
  uint32_t a = 0x81234;
  EXPECT_EQ(Plain(a), 0xFF);
  Program(a, 0xF0);
  uint8_t s1 = Read(a), s2 = Read(a);
  EXPECT_EQ((s1 ^ s2) & 0x40, 0x40);  // DQ6 toggles while busy
  EXPECT_EQ(s1 & 0x80, 0x00);         // DQ7: the complement of bit 7 of 0xF0
  PollDone(a);
  EXPECT_EQ(Read(a), 0xF0);
  EXPECT_EQ(Plain(a), 0xF0);  // the arena shows the array
  Program(a, 0x3F);           // a cleared bit stays cleared
  PollDone(a);
  EXPECT_EQ(*chip(a), 0x30);
  EXPECT_EQ(flash.programs(), 2);
}

TEST_F(FlashTest, SectorEraseClearsOneSectorAndTheTopSectorIsLocked) {
  Program(0x80010, 0x00);
  PollDone(0x80010);
  Program(0x90010, 0x00);
  PollDone(0x90010);
  EraseSector(0x80000);
  uint8_t busy = Read(0x80000);
  EXPECT_EQ(busy & 0x08, 0x08);  // DQ3: erasing
  PollDone(0x80000);
  EXPECT_EQ(Plain(0x80010), 0xFF);
  EXPECT_EQ(Plain(0x90010), 0x00);

  ASSERT_EQ(Plain(0xF0000), 0xEB);  // the ROM record lies in the locked sector
  EraseSector(0xF0000);
  PollDone(0xF0000);
  Program(0xF0000, 0x00);
  PollDone(0xF0000);
  EXPECT_EQ(Plain(0xF0000), 0xEB);
  EXPECT_EQ(*chip(0xF0000), 0xEB);
}

TEST_F(FlashTest, AutoselectGivesTheIdentifierUntilReset) {
  Command(0x90);
  EXPECT_EQ(Read(0xC0000), vb::AmdFlash::kMaker);
  EXPECT_EQ(Read(0xC0001), 0xA4);
  EXPECT_EQ(Read(0xF0002), 1);  // the top sector is protected
  EXPECT_EQ(Read(0x80002), 0);
  Write(0xC5555, 0xF0);
  EXPECT_EQ(Read(0xF0000), 0xEB);
  EXPECT_EQ(flash.autoselects(), 1);
}

TEST_F(FlashTest, FailingChipSetsDq5AndKeepsToggleUntilReset) {
  flash.set_failing(true);
  Program(0x80000, 0x00);
  Poll p = PollDone(0x80000, 50);
  EXPECT_TRUE(p.dq5);
  EXPECT_EQ(p.reads, 50);  // never stops toggling by itself
  Write(0xC5555, 0xF0);
  EXPECT_EQ(Read(0x80000), 0xFF);
}

TEST_F(FlashTest, WriteProtectedChipIgnoresCommands) {
  flash.set_write_protect(true);
  Command(0x90);
  EXPECT_EQ(Read(0xF0000), 0xEB);  // still the array, no identifier
  Program(0x80000, 0x00);
  EXPECT_EQ(Read(0x80000), 0xFF);
  EXPECT_EQ(flash.programs(), 0);
}

TEST_F(FlashTest, HighRamWindowSwitchesTheLowerRangeToRam) {
  Program(0x80000, 0x12);
  PollDone(0x80000);
  board.pio().drive(vb::AmdFlash::kWindowPin, this, 0);  // window on: RAM
  EXPECT_FALSE(flash.window_shows_flash());
  EXPECT_EQ(Plain(0x80000), 0x00);
  Write(0x80000, 0x55);  // reaches the RAM, not the chip
  EXPECT_EQ(Plain(0x80000), 0x55);
  EXPECT_EQ(*chip(0x80000), 0x12);
  EXPECT_EQ(Plain(0xC0000), 0xFF);                                       // the upper range always shows the flash
  board.pio().drive(vb::AmdFlash::kWindowPin, this, vb::Pio::kRelease);  // pulled up: flash
  EXPECT_EQ(Plain(0x80000), 0x12);
  board.pio().drive(vb::AmdFlash::kWindowPin, this, 0);
  EXPECT_EQ(Plain(0x80000), 0x55);  // the RAM kept its byte
}

TEST(FlashModel, SmallChipSitsAtC000WithAnOpenBusBelow) {
  flashtest::FlashBench bench(256);
  EXPECT_EQ(bench.flash.base(), 0xC0000u);
  EXPECT_EQ(bench.flash.device_code(), 0xB0);
  EXPECT_EQ(Plain(0x80000), 0xFF);
  EXPECT_EQ(Plain(0xF0000), 0xEB);
}

// The file is the chip: a programmed byte is in it at once (a process that
// dies right after the firmware saw the program done loses nothing), an erase
// replaces its sector in the file whole, and stores after it still reach the
// file.
TEST(FlashModel, ImageFileHoldsEveryStoreAtOnceAndKeepsItAcrossBoards) {
  char dir[] = "/tmp/gw-flash-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/flash.bin";
  auto file_byte = [&](uint32_t offset) { return (*vb::read_file(path)).at(offset); };
  {
    vb::Board board(flashtest::profile_with_flash(512));
    board.add_device<vb::AmdFlash>(path, 512 * 1024);
    ASSERT_EQ(vb::read_file(path)->size(), 512u * 1024);  // a new chip is written erased
    Program(0x80000, 0x5A);
    PollDone(0x80000);
    EXPECT_EQ(file_byte(0), 0x5A);
    Program(0x90000, 0x00);
    PollDone(0x90000);
    EraseSector(0x80000);
    PollDone(0x80000);
    EXPECT_EQ(file_byte(0), 0xFF);
    EXPECT_EQ(file_byte(0x10000), 0x00) << "the next sector is kept";
    Program(0x80001, 0x00);
    PollDone(0x80001);
    EXPECT_EQ(file_byte(1), 0x00) << "stores after an erase reach the new file";
  }
  {
    vb::Board board(flashtest::profile_with_flash(512));
    board.add_device<vb::AmdFlash>(path, 512 * 1024);
    EXPECT_EQ(Plain(0x80000), 0xFF);
    EXPECT_EQ(Read(0x80001), 0x00);
    EXPECT_EQ(Plain(0x90000), 0x00);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
