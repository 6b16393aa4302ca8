// The two flash disks below the ROM operating system: their split (EEPROM
// block 7), the file format, the readers, the sequential writer and the
// disk eraser.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
struct FxFileHeader {
  uint16_t mark;  // kFxMagic
  char fname[12];
  uint8_t year;  // year - 1980
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t sec;
  uint32_t size;
  uint16_t off;  // far address of the data
  uint16_t seg;
  uint16_t CRC16;
  uint16_t status;  // kFxValid or kFxDeleted
};
#pragma pack(pop)
static_assert(sizeof(FxFileHeader) == 32);

constexpr uint16_t kFxMagic = 0x52A5;
constexpr uint16_t kFxValid = 0xFFFF;
constexpr uint16_t kFxDeleted = 0xEEEE;
constexpr int kFxNameLen = 12;
constexpr uint32_t kFxHeaderSize = sizeof(FxFileHeader);

// Writer results.
constexpr int kFxNoSpace = -1;
constexpr int kFxOtherDisk = -2;
constexpr int kFxNotOpen = -3;
constexpr int kFxFlashError = -4;  // a program or erase did not take
// FX_DeleteAllFile results.
constexpr int kFxStillThere = -1;
constexpr int kFxNoFiles = -2;
constexpr int kFxNoDisk = -3;

extern uint16_t SizeAB;
extern uint16_t DiskAStartSeg, DiskAEndSeg, DiskBStartSeg, DiskBEndSeg;
extern int16_t bNotGetSizeAB;
extern int FX_FileDateTimeMode;  // 0 the caller's date, 1 a default date, 2 the clock

void ReadSizeAB();
void MoveToStartAddr(int disk);
int GetFileNo_AB(int disk);
FxFileHeader* GetFileInfoByName_AB(int disk, const char* name);
FxFileHeader* GetFileInfoByNo_AB(int disk, int index);
uint16_t FX_GetDiskStartSeg(int disk);
uint32_t FX_GetDiskFreeSize(int disk);
int FX_OpenWriteFile(int disk);
int FX_WriteFile(int disk, const void* data, uint16_t count);
// A header whose status the caller set to kFxDeleted is closed as deleted.
int FX_CloseWriteFile(int disk, FxFileHeader* header);
int FX_DeleteAllFile(int disk);
// CRC16 of the open file's data as it reads back from the flash.
uint16_t FX_ReadBackCrc();
// Forget the writer (a new program).
void FX_ResetWriter();
