// The flash disks on the flash model: the split, the readers, the writer's
// order and results, unfinished and failed files, and the high-RAM window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/devices/pio.h"
#include "tests/unit/board/flash_fixture.h"

namespace {

using flashtest::FlashTest;

// Builds headers, stores whole files through open, write and close, and reads them back through
// the address in their header.
struct Disks : FlashTest {
  FxFileHeader Named(const char* name) {
    FxFileHeader h;
    // The zero fill ends a short name and clears the fields not set below. A name that fills fname
    // is copied without a terminator.
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.fname, name, std::min(std::strlen(name), sizeof h.fname));
    h.year = 46;
    h.month = 12;
    h.day = 26;
    return h;
  }
  // A whole file: 0 or the first failing step's result.
  int Store(int disk, const char* name, const std::vector<uint8_t>& data) {
    // A refused open ends the helper here, so a caller that expects 0 sees the writer's own
    // result.
    if (int r = FX_OpenWriteFile(disk)) return r;
    size_t done = 0;
    while (done < data.size()) {
      // 2500 bytes go as 1000, 1000 and 500. Empty data skips the loop and closes a file of size
      // 0.
      uint16_t n = uint16_t(std::min<size_t>(1000, data.size() - done));
      int w = FX_WriteFile(disk, data.data() + done, n);
      // A negative result is passed on as it is. Any other count than n becomes -100, so a short
      // write cannot pass for success.
      if (w != n) return w < 0 ? w : -100;
      done += n;
    }
    FxFileHeader h = Named(name);
    return FX_CloseWriteFile(disk, &h);
  }
  // h must not be null. The bytes are copied straight from the mapped flash, so the window has to
  // show the flash.
  std::vector<uint8_t> Data(const FxFileHeader* h) {
    const auto* p = static_cast<const uint8_t*>(MK_FP(h->seg, h->off));
    return {p, p + h->size};
  }
  // The step of 7 is odd, so the values repeat only after 256 bytes and data shifted by a few
  // bytes does not compare equal. Seed 9 gives 9, 16, 23.
  static std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
  }
};

// A unit is 0x1000 segments, or 64 KB. From 0x8000 the 4 units of A end at 0xC000, and the 3 units
// of B fill the rest up to 0xF000.
TEST_F(Disks, SplitWordLaysOutTheDisks) {
  struct Case {
    uint16_t word;
    uint16_t a_end, b_start, b_end;
  } cases[] = {
      {0x0603, 0xF000, 0, 0},            // total 3 on a 7-unit chip: all to A
      {0x0E1C, 0xC000, 0xC000, 0xF000},  // A 4, B 3
      {0xFFFF, 0xF000, 0, 0},            // erased EEPROM
  };
  for (auto& c : cases) {
    set_split(c.word);
    ReadSizeAB();
    EXPECT_EQ(DiskAStartSeg, 0x8000) << std::hex << c.word;
    EXPECT_EQ(DiskAEndSeg, c.a_end) << std::hex << c.word;
    EXPECT_EQ(DiskBStartSeg, c.b_start) << std::hex << c.word;
    EXPECT_EQ(DiskBEndSeg, c.b_end) << std::hex << c.word;
  }
  flashtest::FlashBench small(256);
  // The word 0x0E1C again, low byte first. Its 7 units do not match the 3 units between 0xC000 and
  // 0xF000 on this chip, so A gets them all and there is no B.
  small.eeprom.bytes()[7 * 256 + 254] = 0x1C;
  small.eeprom.bytes()[7 * 256 + 255] = 0x0E;
  ReadSizeAB();
  EXPECT_EQ(DiskAStartSeg, 0xC000);
  EXPECT_EQ(DiskAEndSeg, 0xF000);
  EXPECT_EQ(FX_GetDiskStartSeg(1), 0);
  EXPECT_EQ(FX_GetDiskFreeSize(1), 0u);
  EXPECT_EQ(FX_DeleteAllFile(1), kFxNoDisk);
}

// Files lie back to back without padding, each a 32-byte header followed by its data. The free
// size already has the next header taken off, so an empty disk of 7 units reports 458752 - 32 =
// 458720.
TEST_F(Disks, FilesFollowEachOtherAndTheNewestNameWins) {
  uint32_t empty = FX_GetDiskFreeSize(0);
  EXPECT_EQ(empty, 7u * 0x10000 - 32);
  ASSERT_EQ(Store(0, "talm.ini", Pattern(100, 1)), 0);
  const FxFileHeader* first = GetFileInfoByNo_AB(0, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->seg, 0x8002);
  EXPECT_EQ(first->off, 0);
  EXPECT_EQ(FX_GetDiskFreeSize(0), empty - 132);  // next header at 8008:0004
  ASSERT_EQ(Store(0, "TALM.INI.OLD", Pattern(10, 2)), 0);
  ASSERT_EQ(Store(0, "talm", Pattern(5, 3)), 0);
  EXPECT_EQ(GetFileNo_AB(0), 3);
  // File 1 is TALM.INI.OLD: the search ignores case and accepts a stored name that begins with the
  // wanted one, and the later file wins. File 2, "talm", is too short to match.
  EXPECT_EQ(GetFileInfoByName_AB(0, "talm.ini"), GetFileInfoByNo_AB(0, 1));
  EXPECT_EQ(GetFileInfoByName_AB(0, "TALM.INI.OLDX"), nullptr);  // longer than any name
  // An empty name would be the beginning of every stored name, so it has to find nothing.
  EXPECT_EQ(GetFileInfoByName_AB(0, ""), nullptr);
  EXPECT_EQ(GetFileInfoByNo_AB(0, 3), nullptr);
  EXPECT_EQ(Data(GetFileInfoByNo_AB(0, 2)), Pattern(5, 3));
  EXPECT_EQ(GetFileNo_AB(1), 0);  // no disk B
  EXPECT_EQ(GetFileInfoByNo_AB(1, 0), nullptr);
}

// Programming can clear bits without an erase, so the two status bytes are overwritten in place.
// The header keeps its size and the chain still leads to "three", which moves up from number 2 to
// 1.
TEST_F(Disks, DeletedFilesKeepTheirPlaceButAreSkipped) {
  for (const char* n : {"one", "two", "three"}) ASSERT_EQ(Store(0, n, Pattern(20, 4)), 0);
  const FxFileHeader* two = GetFileInfoByNo_AB(0, 1);
  uint32_t state = linear_address(&two->status);
  // The linear address is split into segment and offset: 0x80034 would become 8003:0004.
  ASSERT_EQ(FlashWrite(uint16_t(state >> 4), uint16_t(state & 15), 0xEE), 0);
  ASSERT_EQ(FlashWrite(uint16_t((state + 1) >> 4), uint16_t((state + 1) & 15), 0xEE), 0);
  EXPECT_EQ(GetFileNo_AB(0), 2);
  EXPECT_STREQ(GetFileInfoByNo_AB(0, 1)->fname, "three");
  EXPECT_EQ(GetFileInfoByName_AB(0, "two"), nullptr);
}

TEST_F(Disks, WriterResultsOutOfOrder) {
  uint8_t b = 0;
  EXPECT_EQ(FX_WriteFile(0, &b, 1), kFxNotOpen);
  FxFileHeader h = Named("x");
  EXPECT_EQ(FX_CloseWriteFile(0, &h), kFxNotOpen);
  // With this split disk B exists, so the refusals below concern which disk is in use and not a
  // missing disk, which gives kFxNoDisk.
  set_split(0x0E1C);
  FX_GetDiskFreeSize(0);
  EXPECT_EQ(FX_OpenWriteFile(1), kFxOtherDisk);
  ASSERT_EQ(FX_OpenWriteFile(0), 0);
  EXPECT_EQ(FX_WriteFile(1, &b, 1), kFxOtherDisk);
}

TEST_F(Disks, DataAcrossABankEraseTheBankItEnters) {
  FxFileHeader first = Named("first");  // a file that ends just below the second bank
  first.mark = kFxMagic;
  // The header and data together take 0xFF00 bytes, so the next header falls at 0x8FF00, 0x100
  // below the bank at 0x90000.
  first.size = 0xFF00 - 32;
  first.seg = 0x8002;
  first.status = kFxValid;
  std::memcpy(chip(0x80000), &first, sizeof first);
  std::memset(chip(0x90000), 0x00, 0x100);  // old bytes in the second bank
  flash.refresh();
  // After its header at 0x8FF00, "big" has 224 bytes left in the first bank. The other 776 go to
  // 0x90000, where the zeros can only be turned back into data by an erase.
  auto data = Pattern(1000, 9);
  ASSERT_EQ(Store(0, "big", data), 0);
  const FxFileHeader* big = GetFileInfoByName_AB(0, "big");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(linear_address(big), 0x8FF00u);
  EXPECT_EQ(Data(big), data);
  EXPECT_EQ(flash.erases(), 1);  // the bank entered at its start, not the one the file began in
  // This header lands at 0x8FF20 + 1000 = 0x90308, inside a bank already in use. A second erase
  // would wipe the end of "big".
  ASSERT_EQ(Store(0, "after", Pattern(50, 1)), 0);
  EXPECT_EQ(GetFileNo_AB(0), 3);
  EXPECT_EQ(flash.erases(), 1);
}

// A file that was never closed leaves programmed bytes behind the chain's
// end: the next file never programs over them.
TEST_F(Disks, AbortedFileIsSkippedByTheNextOne) {
  ASSERT_EQ(Store(0, "kept", Pattern(40, 5)), 0);
  uint32_t before = FX_GetDiskFreeSize(0);
  ASSERT_EQ(FX_OpenWriteFile(0), 0);
  // Zeros are the hardest leftover: no cleared bit can be programmed back, so data written over
  // them would read as zeros.
  auto junk = std::vector<uint8_t>(300, 0x00);
  ASSERT_EQ(FX_WriteFile(0, junk.data(), uint16_t(junk.size())), 300);
  // no close: the download stopped
  EXPECT_EQ(FX_GetDiskFreeSize(0), before - 300 - 32);
  auto data = Pattern(200, 6);
  ASSERT_EQ(Store(0, "retry", data), 0);
  EXPECT_EQ(GetFileNo_AB(0), 2);
  const FxFileHeader* retry = GetFileInfoByName_AB(0, "retry");
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(Data(retry), data);
  EXPECT_EQ(Data(GetFileInfoByName_AB(0, "kept")), Pattern(40, 5));
  // The first file of an empty disk starts at a bank, which is erased.
  ASSERT_EQ(FX_DeleteAllFile(0), 0);
  ASSERT_EQ(FX_OpenWriteFile(0), 0);
  ASSERT_EQ(FX_WriteFile(0, junk.data(), 100), 100);
  // The unclosed file never got a header, so there is nothing to delete, and its 100 bytes are not
  // taken off the free size.
  ASSERT_EQ(FX_DeleteAllFile(0), kFxNoFiles);
  EXPECT_EQ(FX_GetDiskFreeSize(0), 7u * 0x10000 - 32);
  ASSERT_EQ(Store(0, "fresh", data), 0);
  EXPECT_EQ(Data(GetFileInfoByNo_AB(0, 0)), data);
}

// Asking for the free size while a file is open (a listing during a
// download) leaves the writer's position: the file closes where it began.
TEST_F(Disks, FreeSizeWhileAFileIsOpenKeepsItsPosition) {
  ASSERT_EQ(Store(0, "kept", Pattern(40, 5)), 0);
  // A shrinks from 7 units to 4 but still starts at 0x8000, so "kept" stays in the chain. The free
  // size is read after this change for that reason.
  set_split(0x0E1C);
  uint32_t before = FX_GetDiskFreeSize(0);
  ASSERT_EQ(FX_OpenWriteFile(0), 0);
  auto data = Pattern(300, 8);
  ASSERT_EQ(FX_WriteFile(0, data.data(), 100), 100);
  EXPECT_EQ(FX_GetDiskFreeSize(0), before - 100 - 32);
  // A question about the other disk must not move the writer either; the 200 bytes written next
  // have to follow the first 100 directly.
  EXPECT_EQ(FX_GetDiskFreeSize(1), 3u * 0x10000 - 32);
  ASSERT_EQ(FX_WriteFile(0, data.data() + 100, 200), 200);
  FxFileHeader h = Named("open");
  ASSERT_EQ(FX_CloseWriteFile(0, &h), 0);
  ASSERT_EQ(GetFileNo_AB(0), 2);
  const FxFileHeader* open = GetFileInfoByName_AB(0, "open");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(linear_address(open), 0x80000u + 32 + 40);
  EXPECT_EQ(Data(open), data);
  EXPECT_EQ(FX_GetDiskFreeSize(0), before - 300 - 32);
}

TEST_F(Disks, FailedWriteNeverGetsItsHeader) {
  ASSERT_EQ(Store(0, "kept", Pattern(40, 5)), 0);
  ASSERT_EQ(FX_OpenWriteFile(0), 0);
  auto data = Pattern(100, 7);
  ASSERT_EQ(FX_WriteFile(0, data.data(), 50), 50);
  flash.set_failing(true);
  EXPECT_EQ(FX_WriteFile(0, data.data() + 50, 50), kFxFlashError);
  flash.set_failing(false);
  FxFileHeader h = Named("broken");
  // The chip works again, but the failure is remembered until the close, so a file with a gap
  // never becomes valid. The next open starts without it.
  EXPECT_EQ(FX_CloseWriteFile(0, &h), kFxFlashError);
  EXPECT_EQ(GetFileNo_AB(0), 1);
  ASSERT_EQ(Store(0, "next", data), 0);
  EXPECT_EQ(Data(GetFileInfoByName_AB(0, "next")), data);
  flash.set_write_protect(true);
  EXPECT_EQ(Store(0, "wp", data), kFxFlashError);
  EXPECT_EQ(GetFileNo_AB(0), 2);
}

TEST_F(Disks, HeaderSizeBeyondTheDiskEndsTheChain) {
  ASSERT_EQ(Store(0, "good", Pattern(10, 1)), 0);
  FxFileHeader bad = Named("bad");
  bad.mark = kFxMagic;
  // Far more than the disk holds, so no next header can be found from this one. The chain stops
  // before it, the free size is 0 and a new file is refused until everything is deleted.
  bad.size = 0x7FFFFFF0;
  bad.status = kFxValid;
  uint32_t at = 0x80000 + 32 + 10;
  std::memcpy(chip(at), &bad, sizeof bad);
  flash.refresh();
  EXPECT_EQ(GetFileNo_AB(0), 1);
  EXPECT_EQ(GetFileInfoByName_AB(0, "bad"), nullptr);
  EXPECT_EQ(FX_GetDiskFreeSize(0), 0u);
  EXPECT_EQ(FX_OpenWriteFile(0), kFxNoSpace);
  ASSERT_EQ(FX_DeleteAllFile(0), 0);
  EXPECT_EQ(GetFileNo_AB(0), 0);
  EXPECT_EQ(FX_DeleteAllFile(0), kFxNoFiles);
}

// Pin 24 low puts the RAM in front. Each call has to show the flash for its own work and then set
// the pin low again, also when it returns early with kFxNoFiles.
TEST_F(Disks, HighRamWindowIsRestoredOnEveryReturn) {
  ASSERT_EQ(Store(0, "file", Pattern(10, 1)), 0);
  EnableHighRam();  // RAM in front of the lower flash
  ASSERT_FALSE(flash.window_shows_flash());
  EXPECT_EQ(GetFileNo_AB(0), 1);
  EXPECT_EQ(GetPio(24), 0);
  EXPECT_NE(FX_GetDiskFreeSize(0), 0u);
  EXPECT_EQ(GetPio(24), 0);
  ASSERT_EQ(FX_OpenWriteFile(0), 0);
  EXPECT_EQ(GetPio(24), 0);
  EXPECT_EQ(FX_DeleteAllFile(0), 0);
  EXPECT_EQ(FX_DeleteAllFile(0), kFxNoFiles);
  EXPECT_EQ(GetPio(24), 0);
  EXPECT_FALSE(flash.window_shows_flash());
  SetHighRam(1);
  EXPECT_EQ(GetFileNo_AB(0), 0);
}

TEST_F(Disks, CloseDatesTheFileByTheMode) {
  FX_FileDateTimeMode = 1;
  ASSERT_EQ(FX_OpenWriteFile(0), 0);
  FxFileHeader h = Named("dated");
  // Named sets year 46, month 12 and no hour. The expected 26, 1 and 12 therefore cannot have come
  // from the caller's header.
  h.year = 0;
  // Closing without any write is allowed and leaves a valid file of size 0.
  ASSERT_EQ(FX_CloseWriteFile(0, &h), 0);
  const FxFileHeader* f = GetFileInfoByNo_AB(0, 0);
  EXPECT_EQ(f->year, 26);
  EXPECT_EQ(f->month, 1);
  EXPECT_EQ(f->hour, 12);
  EXPECT_EQ(f->size, 0u);
  EXPECT_EQ(f->status, kFxValid);
  EXPECT_EQ(f->CRC16, 0);
}

}  // namespace
