/*
 * Identifies the flash chip and erases or programs it by writing command sequences to fixed
 * addresses. FlashErase and FlashWrite first make sure detection has run, because it sets
 * StartSector, the lower bound of their range check. They then send the command with interrupts
 * off, poll for its end, return the chip to read mode and compare what was stored. fCheck keeps
 * the detection to a single run.
 */
#include "board/flash.h"

#include "board/lib.h"
#include "platform/cpu.h"

uint16_t FlashId;
uint16_t FlashSize;
uint16_t StartSector = 0x8000;
uint16_t fCheck;

namespace {

constexpr uint16_t kCmdSeg = 0xC000, kCmdAddr1 = 0x5555, kCmdAddr2 = 0x2AAA;
constexpr uint32_t kMaxPolls = 1000000;
constexpr uint8_t kToggleBit = 0x40, kTimeLimitBit = 0x20;
constexpr uint8_t kRomCode = 0xEB;  // the first byte of the ROM
constexpr uint32_t kSectorBytes = 0x10000;

struct Chip {
  uint8_t device;
  uint16_t size;
  uint16_t start;
};
// Device code, size in KB and lowest segment. The chip ends at the 1 MB limit, so 256 KB start at
// 0x100000 - 0x40000 = 0xC0000, segment 0xC000.
constexpr Chip kChips[] = {{0xB0, 256, 0xC000}, {0xA4, 512, 0x8000}, {0x86, 512, 0x8000},
                           {0x4F, 512, 0x8000}, {0x7F, 512, 0x8000}, {0xB5, 512, 0x8000}};

uint8_t BusRead(const void* p) { return peekb(FP_SEG(p), FP_OFF(p)); }

bool SegmentAllowed(uint16_t seg) { return seg >= StartSector && seg < kFlashRomSeg; }

// A byte's whole address, so that no offset reaches into the ROM's sector.
bool AddressAllowed(uint16_t seg, uint16_t off) {
  // The segment alone is not enough: 0xEFFF:0x0010 lies below the ROM segment but adds up to
  // 0xF0000 and is refused.
  uint32_t linear = (uint32_t(seg) << 4) + off;
  return linear >= uint32_t(StartSector) << 4 && linear < uint32_t(kFlashRomSeg) << 4;
}

void Detect() {
  if (!fCheck) FlashReadId();
}

void ApplyDeviceCode(uint8_t device) {
  // An unknown device code leaves the size 0 and StartSector unchanged.
  FlashSize = 0;
  for (const Chip& c : kChips) {
    if (c.device != device) continue;
    FlashSize = c.size;
    StartSector = c.start;
  }
}

// The erased sector and the programmed byte must read back: a chip that
// ignored the command or failed silently never reports success.
bool SectorErased(uint16_t seg) {
  const auto* p = static_cast<const volatile uint8_t*>(MK_FP(uint16_t(seg & 0xF000), 0));
  // The counter needs 32 bits, since 0x10000 does not fit in 16.
  for (uint32_t i = 0; i < kSectorBytes; ++i)
    if (p[i] != 0xFF) return false;
  return true;
}

bool ByteStored(uint16_t seg, uint16_t off, uint8_t value) {
  return *static_cast<const volatile uint8_t*>(MK_FP(seg, off)) == value;
}

}  // namespace

void FlashUnlock() {
  pokeb(kCmdSeg, kCmdAddr1, 0xAA);
  pokeb(kCmdSeg, kCmdAddr2, 0x55);
}

void FlashCmd(uint8_t command) {
  FlashUnlock();
  pokeb(kCmdSeg, kCmdAddr1, command);
}

void FlashResetToReadMode() { pokeb(kCmdSeg, kCmdAddr1, 0xF0); }

int WaitFlashCommandEnd(const void* address) {
  uint8_t previous = BusRead(address);
  for (uint32_t i = 0; i < kMaxPolls; ++i) {
    RefreshWDT();
    uint8_t current = BusRead(address);
    // Bit 6 flips on each read while the chip is busy, so two equal reads mean the operation has
    // ended.
    if (!((previous ^ current) & kToggleBit)) return kFlashDone;
    if (previous & kTimeLimitBit) return kFlashFailed;
    previous = current;
  }
  return kFlashTimeout;
}

int FlashGetWpStatus() {
  disable();
  FlashCmd(0x90);
  uint8_t first = peekb(kFlashRomSeg, 0);
  FlashResetToReadMode();
  enable();
  // Finding the ROM's own first byte means that the chip ignored the identify command and still
  // shows its memory.
  return first == kRomCode ? 1 : 0;
}

uint16_t FlashReadId() {
  if (fCheck) return FlashId;
  if (FlashGetWpStatus()) {
    // A chip that ignores commands cannot give its ID, so a port word decides which one is
    // assumed.
    FlashId = inpw(0xFFF4) == 0x85D9 ? 0xB5C2 : 0xA4C2;
    FlashSize = 512;
  } else {
    disable();
    FlashCmd(0x90);
    FlashId = peek(kCmdSeg, 0);
    ApplyDeviceCode(uint8_t(FlashId >> 8));
    FlashResetToReadMode();
    enable();
  }
  fCheck = 1;
  return FlashId;
}

int FlashErase(uint16_t seg) {
  Detect();
  if (!SegmentAllowed(seg)) return kFlashBadSegment;
  disable();
  FlashCmd(0x80);
  FlashUnlock();
  pokeb(seg, 0, 0x30);
  int result = WaitFlashCommandEnd(MK_FP(seg, 0));
  // Read mode must be back before interrupts are enabled and before the sector is checked.
  FlashResetToReadMode();
  enable();
  if (result == kFlashDone && !SectorErased(seg)) result = kFlashNotStored;
  return result;
}

int FlashWrite(uint16_t seg, uint16_t off, uint8_t value) {
  Detect();
  if (!AddressAllowed(seg, off)) return kFlashBadSegment;
  disable();
  FlashCmd(0xA0);
  pokeb(seg, off, value);
  int result = WaitFlashCommandEnd(MK_FP(seg, off));
  FlashResetToReadMode();
  enable();
  // Programming only clears bits: 0x0F written over 0xF0 leaves 0x00 and is reported as not
  // stored.
  if (result == kFlashDone && !ByteStored(seg, off, value)) result = kFlashNotStored;
  return result;
}
