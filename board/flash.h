// The parallel flash chip below the ROM operating system: detection, sector
// erase and byte program with the AMD command set at C000:5555/C000:2AAA.
#pragma once

#include <cstdint>

extern uint16_t FlashId;      // low byte manufacturer, high byte device code
extern uint16_t FlashSize;    // KB: 256, 512, or 0 for an unknown device
extern uint16_t StartSector;  // lowest segment that may be changed
extern uint16_t fCheck;       // the detection has run

// Results of WaitFlashCommandEnd, FlashErase and FlashWrite.
constexpr int kFlashDone = 0;
constexpr int kFlashFailed = 1;     // the chip exceeded its time limit
constexpr int kFlashTimeout = 2;    // it never stopped toggling
constexpr int kFlashNotStored = 3;  // the chip reported success, but the bytes read back differ
constexpr int kFlashBadSegment = -12;
constexpr uint16_t kFlashRomSeg = 0xF000;

void FlashUnlock();
void FlashCmd(uint8_t command);
void FlashResetToReadMode();
int WaitFlashCommandEnd(const void* address);
int FlashGetWpStatus();
uint16_t FlashReadId();
int FlashErase(uint16_t seg);
int FlashWrite(uint16_t seg, uint16_t off, uint8_t value);
