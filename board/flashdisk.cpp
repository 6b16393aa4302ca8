#include "board/flashdisk.h"

#include <cctype>
#include <cstring>

#include "board/crc16.h"
#include "board/eeprom.h"
#include "board/flash.h"
#include "board/lib.h"
#include "board/pio.h"
#include "board/rtc.h"
#include "platform/cpu.h"

uint16_t SizeAB;
uint16_t DiskAStartSeg, DiskAEndSeg, DiskBStartSeg, DiskBEndSeg;
int16_t bNotGetSizeAB = 1;
int FX_FileDateTimeMode = 0;

namespace {

constexpr uint16_t kUnitSegs = 0x1000;  // one 64 KB unit
constexpr uint16_t kWindowTopSeg = 0xC000;
constexpr uint32_t kBank = 0x10000;

// Addresses are linear (20-bit) inside this file.
uint32_t Linear(uint16_t seg) { return uint32_t(seg) << 4; }
uint16_t SegOf(uint32_t linear) { return uint16_t(linear >> 4); }
uint16_t OffOf(uint32_t linear) { return uint16_t(linear & 15); }
const uint8_t* At(uint32_t linear) { return static_cast<const uint8_t*>(linear_to_ptr(linear)); }
bool BankStart(uint32_t linear) { return (linear & (kBank - 1)) == 0; }

uint16_t WordAt(uint32_t linear) {
  const uint8_t* p = At(linear);
  return uint16_t(p[0] | (p[1] << 8));
}

FxFileHeader* HeaderAt(uint32_t linear) { return static_cast<FxFileHeader*>(linear_to_ptr(linear)); }

// The flash below segment 0xC000 shows only with the high-RAM window off:
// the window is switched off for an operation there and its level restored
// on every return.
class FlashVisible {
 public:
  explicit FlashVisible(uint16_t seg) : active_(bNeedDisableHighRam && seg < kWindowTopSeg) {
    if (!active_) return;
    saved_ = GetHighRamMode();
    DisableHighRam();
  }
  ~FlashVisible() {
    if (active_) SetHighRam(saved_);
  }
  FlashVisible(const FlashVisible&) = delete;
  FlashVisible& operator=(const FlashVisible&) = delete;

 private:
  bool active_;
  uint16_t saved_ = 1;
};

int ChipUnits() { return FlashSize == 256 ? 3 : 7; }

uint16_t DiskEndSeg(int disk) { return disk == 1 ? DiskBEndSeg : DiskAEndSeg; }

// --- the chain ---------------------------------------------------------------

enum class ChainEnd { Free, DiskEnd, Corrupt };

struct Chain {
  uint32_t start = 0, end = 0;  // linear; start 0: no disk
  uint32_t pos = 0;             // where the walk stopped
  ChainEnd how = ChainEnd::DiskEnd;
};

Chain DiskChain(int disk, uint16_t start_seg) {
  Chain c;
  if (!start_seg) return c;
  c.start = c.pos = Linear(start_seg);
  c.end = Linear(DiskEndSeg(disk));
  return c;
}

// Walks the chain from c.pos; visit(header) returns true to stop there. A
// header whose file would run past the disk's end ends the chain.
template <class Visit>
void Walk(Chain& c, Visit visit) {
  while (c.pos + kFxHeaderSize <= c.end) {
    if (WordAt(c.pos) != kFxMagic) {
      c.how = ChainEnd::Free;
      return;
    }
    const FxFileHeader* h = HeaderAt(c.pos);
    uint32_t size = h->size;
    if (size > c.end - c.pos - kFxHeaderSize) {
      c.how = ChainEnd::Corrupt;
      return;
    }
    if (visit(h)) return;
    c.pos += kFxHeaderSize + size;
  }
  c.how = ChainEnd::DiskEnd;
}

bool Valid(const FxFileHeader* h) { return h->status != kFxDeleted; }

Chain walk_chain;  // the readers' walk, set by MoveToStartAddr

bool NameMatches(const FxFileHeader* h, const char* name) {
  for (size_t i = 0; name[i]; ++i) {
    if (i >= size_t(kFxNameLen)) return false;
    if (std::toupper(uint8_t(name[i])) != std::toupper(uint8_t(h->fname[i]))) return false;
  }
  return true;
}

// --- the writer ----------------------------------------------------------------

struct Writer {
  int disk = -1;            // -1: no position recorded
  uint32_t header = 0;      // linear position of the next file's header
  uint32_t unfinished = 0;  // start of bytes left by an unfinished file, 0 none
  uint32_t free = 0;
  bool open = false;
  bool failed = false;
  uint32_t written = 0;
  uint16_t crc = 0;
  uint32_t programming = 0;  // next byte to program
};
Writer writer;

// Where the next file can go when the chain ends at `pos`. A bank start is
// erased when the writer enters it. Elsewhere, bytes that an unfinished file
// left behind the chain's end are skipped: the file goes behind the last of
// them in this bank, and a deleted header over them keeps the chain linked.
// 0 when no file fits (the chain's end itself is not erased).
uint32_t NextFilePosition(uint32_t pos, uint32_t end) {
  if (BankStart(pos)) return pos;
  uint32_t bank_end = (pos | (kBank - 1)) + 1;
  if (bank_end > end) bank_end = end;
  uint32_t last = 0;
  for (uint32_t a = pos; a < bank_end; ++a)
    if (*At(a) != 0xFF) last = a;
  if (!last) return pos;
  if (last < pos + kFxHeaderSize) return 0;
  return last + 1;
}

// One byte programmed at the programming position; a bank is erased when the
// position enters it.
bool EraseIfBankStart(uint32_t linear) {
  if (!BankStart(linear)) return true;
  RefreshWDT();
  return FlashErase(SegOf(linear & ~(kBank - 1))) == kFlashDone;
}

bool ProgramByte(uint32_t linear, uint8_t value) {
  RefreshWDT();
  return FlashWrite(SegOf(linear), OffOf(linear), value) == kFlashDone;
}

bool ProgramHeader(uint32_t at, const FxFileHeader& h) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&h);
  for (uint32_t i = 0; i < kFxHeaderSize; ++i)
    if (!ProgramByte(at + i, bytes[i])) return false;
  return true;
}

void SetDataAddress(FxFileHeader& h, uint32_t header) {
  uint32_t data = header + kFxHeaderSize;
  h.seg = SegOf(data);
  h.off = OffOf(data);
}

// A deleted file over the skipped bytes, so that the chain reaches the next
// header.
bool ProgramFiller(uint32_t at, uint32_t next) {
  FxFileHeader h;
  std::memset(&h, 0, sizeof h);
  h.mark = kFxMagic;
  h.size = next - at - kFxHeaderSize;
  SetDataAddress(h, at);
  h.CRC16 = 0;
  h.status = kFxDeleted;
  return ProgramHeader(at, h);
}

void DateHeader(FxFileHeader& h) {
  if (FX_FileDateTimeMode == 1) {
    if (h.year == 0) {
      h.year = 26;
      h.month = 1;
      h.day = 1;
      h.hour = 12;
      h.minute = 0;
      h.sec = 0;
    }
  } else if (FX_FileDateTimeMode == 2) {
    TimeDate td;
    GetTimeDate(&td);
    h.year = uint8_t(td.year - 1980);
    h.month = td.month;
    h.day = td.day;
    h.hour = td.hour;
    h.minute = td.minute;
    h.sec = td.sec;
  }
}

}  // namespace

void FX_ResetWriter() { writer = Writer{}; }

// --- split and readers ---------------------------------------------------------

void ReadSizeAB() {
  if (!fCheck) FlashReadId();
  uint8_t word[2] = {0xFF, 0xFF};
  if (EE_MultiRead(kEeBlockIdentity, kEeDiskSplit, 2, word) != 0) word[0] = word[1] = 0xFF;
  SizeAB = uint16_t(word[0] | (word[1] << 8));
  int a = SizeAB & 7, b = (SizeAB >> 3) & 7, third = (SizeAB >> 6) & 7, total = SizeAB >> 9;
  int units = ChipUnits();
  if (a + b + third != total || total != units) {
    SizeAB = uint16_t(units);
    a = units;
    b = 0;
  }
  DiskAStartSeg = FlashSize == 256 ? 0xC000 : 0x8000;
  DiskAEndSeg = uint16_t(DiskAStartSeg + a * kUnitSegs);
  if (b > 0) {
    DiskBStartSeg = DiskAEndSeg;
    DiskBEndSeg = uint16_t(DiskBStartSeg + b * kUnitSegs);
  } else {
    DiskBStartSeg = DiskBEndSeg = 0;
  }
}

void MoveToStartAddr(int disk) {
  if (bNotGetSizeAB) {
    ReadSizeAB();
    bNotGetSizeAB = 0;
  }
  walk_chain = DiskChain(disk, disk == 1 ? DiskBStartSeg : DiskAStartSeg);
}

int GetFileNo_AB(int disk) {
  MoveToStartAddr(disk);
  if (!walk_chain.start) return 0;
  FlashVisible visible(SegOf(walk_chain.start));
  int count = 0;
  Walk(walk_chain, [&](const FxFileHeader* h) {
    if (Valid(h)) ++count;
    return false;
  });
  return count;
}

FxFileHeader* GetFileInfoByName_AB(int disk, const char* name) {
  MoveToStartAddr(disk);
  if (!walk_chain.start || !name || !*name) return nullptr;
  FlashVisible visible(SegOf(walk_chain.start));
  const FxFileHeader* match = nullptr;
  Walk(walk_chain, [&](const FxFileHeader* h) {
    if (Valid(h) && NameMatches(h, name)) match = h;
    return false;
  });
  return const_cast<FxFileHeader*>(match);
}

FxFileHeader* GetFileInfoByNo_AB(int disk, int index) {
  MoveToStartAddr(disk);
  if (!walk_chain.start || index < 0) return nullptr;
  FlashVisible visible(SegOf(walk_chain.start));
  const FxFileHeader* found = nullptr;
  int i = 0;
  Walk(walk_chain, [&](const FxFileHeader* h) {
    if (Valid(h) && i++ == index) found = h;
    return found != nullptr;
  });
  return const_cast<FxFileHeader*>(found);
}

uint16_t FX_GetDiskStartSeg(int disk) {
  ReadSizeAB();
  return disk == 1 ? DiskBStartSeg : DiskAStartSeg;
}

// --- writer ---------------------------------------------------------------------

namespace {

// Where the next file of a disk goes and the room for its data; free 0 and
// header 0 when no file fits.
struct FreeSpace {
  uint32_t free = 0;
  uint32_t header = 0;
  uint32_t unfinished = 0;
};

FreeSpace FindFreeSpace(int disk) {
  FreeSpace f;
  uint16_t start = FX_GetDiskStartSeg(disk);
  if (!start) return f;
  FlashVisible visible(start);
  Chain c = DiskChain(disk, start);
  Walk(c, [](const FxFileHeader*) { return false; });
  if (c.how != ChainEnd::Free) return f;
  uint32_t next = NextFilePosition(c.pos, c.end);
  if (!next) return f;
  int64_t free = int64_t(c.end) - int64_t(next) - int64_t(kFxHeaderSize);
  if (free < 0) return f;
  f.free = uint32_t(free);
  f.header = next;
  f.unfinished = next == c.pos ? 0 : c.pos;
  return f;
}

}  // namespace

// While a file is open its position stays as it is: the free size is only
// reported.
uint32_t FX_GetDiskFreeSize(int disk) {
  FreeSpace f = FindFreeSpace(disk);
  if (writer.open) return f.free;
  writer.free = f.free;
  writer.disk = f.header ? disk : -1;
  writer.header = f.header;
  writer.unfinished = f.unfinished;
  return writer.free;
}

// A file still open (its download given up) is left unfinished: the new one
// goes behind its bytes.
int FX_OpenWriteFile(int disk) {
  if (writer.open) FX_ResetWriter();
  if (writer.disk < 0)
    FX_GetDiskFreeSize(disk);
  else if (writer.disk != disk)
    return kFxOtherDisk;
  if (writer.disk < 0 || writer.free == 0) return kFxNoSpace;
  FlashVisible visible(SegOf(writer.header));
  if (writer.unfinished) {
    if (!ProgramFiller(writer.unfinished, writer.header)) {
      FX_ResetWriter();
      return kFxFlashError;
    }
    writer.unfinished = 0;
  }
  writer.programming = writer.header;
  for (uint32_t i = 0; i < kFxHeaderSize; ++i, ++writer.programming) {
    if (!EraseIfBankStart(writer.programming)) {
      FX_ResetWriter();
      return kFxFlashError;
    }
  }
  writer.open = true;
  writer.failed = false;
  writer.written = 0;
  CRC16_MakeTable();
  writer.crc = 0;
  return 0;
}

int FX_WriteFile(int disk, const void* data, uint16_t count) {
  if (!writer.open) return kFxNotOpen;
  if (disk != writer.disk) return kFxOtherDisk;
  if (writer.failed) return kFxFlashError;
  FlashVisible visible(SegOf(writer.programming));
  CRC16_Push();
  CRC16_Set(writer.crc);
  const auto* p = static_cast<const uint8_t*>(data);
  int done = 0;
  while (count > 0 && writer.free > 0) {
    if (!EraseIfBankStart(writer.programming) || !ProgramByte(writer.programming, *p)) {
      writer.failed = true;
      break;
    }
    CRC16_AddData(*p);
    ++p;
    ++writer.programming;
    --writer.free;
    ++writer.written;
    --count;
    ++done;
  }
  writer.crc = CRC16_Read();
  CRC16_Pop();
  return writer.failed ? kFxFlashError : done;
}

uint16_t FX_ReadBackCrc() {
  if (!writer.open) return 0;
  FlashVisible visible(SegOf(writer.header));
  CRC16_Push();
  CRC16_Set(0);
  uint32_t data = writer.header + kFxHeaderSize;
  for (uint32_t i = 0; i < writer.written; ++i) CRC16_AddData(*At(data + i));
  uint16_t crc = CRC16_Read();
  CRC16_Pop();
  return crc;
}

int FX_CloseWriteFile(int disk, FxFileHeader* header) {
  if (!writer.open) return kFxNotOpen;
  if (disk != writer.disk) return kFxOtherDisk;
  if (writer.failed) {
    FX_ResetWriter();  // a file whose data did not take never gets its header
    return kFxFlashError;
  }
  FxFileHeader h = *header;
  h.mark = kFxMagic;
  h.size = writer.written;
  DateHeader(h);
  SetDataAddress(h, writer.header);
  h.CRC16 = writer.crc;
  h.status = header->status == kFxDeleted ? kFxDeleted : kFxValid;
  *header = h;
  FlashVisible visible(SegOf(writer.header));
  bool ok = ProgramHeader(writer.header, h);
  FX_ResetWriter();
  return ok ? 0 : kFxFlashError;
}

int FX_DeleteAllFile(int disk) {
  uint16_t start = FX_GetDiskStartSeg(disk);
  if (!start) return kFxNoDisk;
  FlashVisible visible(start);
  if (WordAt(Linear(start)) != kFxMagic) return kFxNoFiles;
  FlashWrite(start, 0, 0);
  FlashWrite(start, 1, 0);
  if (WordAt(Linear(start)) == kFxMagic) return kFxStillThere;
  if (writer.disk == disk) FX_ResetWriter();
  return 0;
}
