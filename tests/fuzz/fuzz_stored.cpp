// What the module reads from its flash and its command line at start: a
// damaged chain of flash disk A (or B, with the split word of EEPROM block
// 7 from the input) with talm.ini in it, walked by the readers and the INI
// reader; or "/" switches, each in a buffer of exactly its size. The disk's
// files lie inside the disk, and a valid file stored afterwards is found.
#include <cstring>
#include <memory>

#include "board/board.h"
#include "settings/options.h"
#include "support.h"
#include "tests/unit/board/flash_fixture.h"

namespace {

constexpr uint32_t kDiskA = 0x80000;

void WalkDisk(int disk) {
  int n = GetFileNo_AB(disk);
  uint32_t start = uint32_t(FX_GetDiskStartSeg(disk)) << 4;
  for (int i = 0; i < n; ++i) {
    const FxFileHeader* h = GetFileInfoByNo_AB(disk, i);
    FUZZ_CHECK(h != nullptr, "file " + std::to_string(i) + " of " + std::to_string(n));
    uint32_t at = uint32_t(reinterpret_cast<const uint8_t*>(h) - static_cast<const uint8_t*>(MK_FP(0, 0)));
    FUZZ_CHECK(at >= start && at + sizeof *h + h->size <= 0xF0000, "file outside the disk");
    char name[kFxNameLen + 1] = {};
    std::memcpy(name, h->fname, kFxNameLen);
    GetFileInfoByName_AB(disk, name);
  }
  FX_GetDiskFreeSize(disk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  flashtest::FlashBench b;
  fuzz::Records in(data, size);
  uint8_t mode = in.byte();
  fuzz::Guarded([&] {
    if (mode & 1) {  // "/" switches
      std::string rec;
      while (in.next(&rec)) {
        std::unique_ptr<char[]> arg(new char[rec.size() + 1]);
        std::memcpy(arg.get(), rec.data(), rec.size());
        arg[rec.size()] = 0;
        if (mode & 2)
          DoIniLine(arg.get());
        else
          DoOption(arg.get());
      }
      return;
    }
    if (mode & 2) {  // a split word: disk B behind disk A
      b.eeprom.bytes()[7 * 256 + 254] = in.byte();
      b.eeprom.bytes()[7 * 256 + 255] = in.byte();
    }
    std::string chain;
    std::string rec;
    while (in.next(&rec)) chain += rec;
    uint32_t at = kDiskA;
    if (mode & 4) {
      ReadSizeAB();
      at = uint32_t(FX_GetDiskStartSeg(1)) << 4;
      if (at == 0) at = kDiskA;
    }
    std::memcpy(b.flash.bytes().data() + (at - b.flash.base()), chain.data(),
                std::min<size_t>(chain.size(), 0xF0000 - at));
    b.flash.refresh();
    WalkDisk(0);
    WalkDisk(1);
    ReadIniFile();
    // A valid file is still stored and found (where the chain leaves room).
    if (FX_OpenWriteFile(0) == 0 && FX_WriteFile(0, "abc", 3) == 3) {
      FxFileHeader h{};
      std::memcpy(h.fname, "fuzz.dat", 8);
      h.year = 46, h.month = 12, h.day = 26;
      if (FX_CloseWriteFile(0, &h) == 0) {
        const FxFileHeader* f = GetFileInfoByName_AB(0, "fuzz.dat");
        FUZZ_CHECK(f != nullptr && f->size == 3 && std::memcmp(MK_FP(f->seg, f->off), "abc", 3) == 0,
                   "stored file not found");
      }
    }
  });
  return 0;
}
