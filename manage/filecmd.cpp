/*
 * Handles text commands from a socket and the download of a file to a flash disk. Command splits
 * the received text into words and calls the matching Cmd_33 handler. A download runs through
 * DoAskLoad, which returns 1, then ReceiveFileInfo and ReceiveFileData, which return 2 while data
 * blocks are due; 0 means finished or refused. The Download globals carry the disk, header,
 * remaining bytes and expected block number between these calls, so the order must be kept.
 */
#include "manage/filecmd.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "server/netcmds.h"
#include "server/talm.h"
#include "server/tcpprint.h"

int16_t DownloadDisk;
FxFileHeader DownloadHeader;
uint32_t DownloadRemaining;
uint16_t DownloadBlockNo;

const FileCmdRow Cmd_33[] = {
    {"fileno", DoAskFileNumber}, {"dir", DoDir},      {"load", DoAskLoad},
    {"del", DoDeleteFile},       {"run", RunAndQuit}, {"reset", ResetSystemCmd},
};

namespace {

constexpr int kDiskA = 0, kDiskB = 1;
constexpr int kRomKeyQueue = 256;  // keys the ROM's console input queue holds

// A missing word, or one that does not begin with b or B, selects disk A.
int DiskOfWord(int i) { return i < Argc && (Argv[i][0] == 'b' || Argv[i][0] == 'B') ? kDiskB : kDiskA; }
char DiskLetter(int disk) { return disk == kDiskB ? 'B' : 'A'; }
bool DiskExists(int disk) { return FX_GetDiskStartSeg(disk) != 0; }

// The loop stops where either word ends; the final comparison is true only if both ended there, so
// "del" does not match "delete".
bool SameWord(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(uint8_t(*a)) != std::tolower(uint8_t(*b))) return false;
  return *a == *b;
}

// Clamps instead of wrapping: "3000000000" becomes INT32_MAX, where a plain cast would turn it
// negative and let it pass the free space test.
int32_t ParseSize(const char* text) {
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int32_t(v);
}

// Low byte first: 0x34 0x12 gives 0x1234. The uint8_t casts keep bytes from 0x80 up from being
// sign-extended.
uint16_t Word(const char* p) { return uint16_t(uint8_t(p[0]) | (uint8_t(p[1]) << 8)); }

// Splits a linear address so that the offset is 0 to 15: 0x80123 prints as 8012:0003.
void PrintFarAddress(int s, uint32_t linear) {
  TcpPrint(s, 0, "%04X:%04X", unsigned(linear >> 4) & 0xFFFF, unsigned(linear & 15));
}

int EndDownload() {
  DownloadBlockNo = 0;
  return 0;
}

// The last block: the file is closed with its header, valid only when the
// data as it reads back from the flash has the CRC the sender declared.
int FinishDownload(int s) {
  uint16_t declared = DownloadHeader.CRC16;
  bool crc_ok = FX_ReadBackCrc() == declared;
  FxFileHeader header = DownloadHeader;
  // A file with a wrong CRC is still closed with a header, but one marked as deleted.
  header.status = crc_ok ? kFxValid : kFxDeleted;
  FX_FileDateTimeMode = 0;
  int r = FX_CloseWriteFile(DownloadDisk, &header);
  EndDownload();
  if (r != 0)
    TcpPrint(s, 1, "Error:file not stored (%d)\n", r);
  else
    TcpPuts(s, 1, crc_ok ? "File download OK.\n" : "File download CRC error.\n");
  return 0;
}

// Takes the newest count keys back out of the console queue: the queue is
// read out whole and the keys before them are queued again, in order.
void DropNewestKeys(int count) {
  static uint16_t keys[kRomKeyQueue];
  int n = 0;
  while (n < kRomKeyQueue && Kbhit()) keys[n++] = Getch();
  for (int i = 0; i < n - count; ++i) UngetchI(keys[i]);
}

}  // namespace

int Command(int s) {
  if (InSktLen <= 0) return 0;
  // The terminator goes just past the received text, so InSktBuf must have room for one byte more
  // than InSktLen.
  InSktBuf[InSktLen] = 0;
  if (CmdToArg(InSktBuf) == 0) return 0;
  for (const FileCmdRow& row : Cmd_33)
    if (SameWord(Argv[0], row.name)) return row.handler(s);
  // An unknown word gets no reply.
  return 0;
}

int DoAskFileNumber(int s) {
  int disk = DiskOfWord(1);
  int count = GetFileNo_AB(disk);
  uint32_t free = FX_GetDiskFreeSize(disk);
  TcpPrint(s, 1, "%d %ld\n", count, long(free));
  return 0;
}

int DoDir(int s) {
  int disk = DiskOfWord(1);
  if (disk == kDiskB && !DiskExists(kDiskB)) {
    TcpPuts(s, 1, "There is no disk B on the system\r\n");
    return 0;
  }
  int count = GetFileNo_AB(disk);
  TcpPrint(s, 0, "There are %d file(s) in disk %c\r\n", count, DiskLetter(disk));
  for (int i = 0; i < count; ++i) {
    const FxFileHeader* h = GetFileInfoByNo_AB(disk, i);
    if (!h) break;
    // One byte longer than the stored name and zero-filled, so a name that uses its full length is
    // still terminated.
    char name[kFxNameLen + 1] = {};
    std::memcpy(name, h->fname, kFxNameLen);
    uint32_t data = (uint32_t(h->seg) << 4) + h->off;
    TcpPrint(s, 0, "(%2d)%-12.12s %02d/%02d/%d %02d:%02d:%02d %6lu[%05lX]", i, name, h->month, h->day, 1980 + h->year,
             h->hour, h->minute, h->sec, (unsigned long)h->size, (unsigned long)h->size);
    PrintFarAddress(s, data);
    TcpPuts(s, 0, "-");
    // The second address is the first byte after the file, not its last byte.
    PrintFarAddress(s, data + h->size);
    TcpPuts(s, 0, "\r\n");
  }
  TcpPrint(s, 1, "Free space=%ld bytes\r\n", long(FX_GetDiskFreeSize(disk)));
  return 0;
}

int DoAskLoad(int s) {
  if (Argc < 3) {
    TcpPuts(s, 1, "USE: load disk filesize\n");
    return 0;
  }
  int disk = DiskOfWord(1);
  if (disk == kDiskB && !DiskExists(kDiskB)) {
    TcpPuts(s, 1, "There is no disk B on the system\n");
    return 0;
  }
  // An early answer based on the size the sender typed; ReceiveFileInfo tests again with the size
  // in the file header.
  if (int32_t(FX_GetDiskFreeSize(disk)) < ParseSize(Argv[2])) {
    TcpPuts(s, 1, "Not enough space\n");
    return 0;
  }
  TcpPuts(s, 1, "OK\n");
  DownloadDisk = int16_t(disk);
  return 1;
}

int DoDeleteFile(int s) {
  if (Argc < 2) {
    TcpPuts(s, 1, "USE: 33del disk\n");
    return 0;
  }
  int disk = DiskOfWord(1);
  char c = DiskLetter(disk);
  switch (FX_DeleteAllFile(disk)) {
    case 0:
      TcpPrint(s, 1, "Delete file(s) in disk %c OK.\n", c);
      break;
    case kFxStillThere:
      TcpPrint(s, 1, "ERROR!!! for Delete file(s) in disk %c.\n", c);
      break;
    case kFxNoFiles:
      TcpPrint(s, 1, "There is no files in disk %c\n", c);
      break;
    case kFxNoDisk:
      TcpPrint(s, 1, "Error:System without disk %c\n", c);
      break;
    default:
      break;
  }
  return 0;
}

// The command line goes into the console queue behind what it holds, for the
// system to run once the firmware has ended. A line that does not fit whole
// is taken back out, so that no truncated line ever runs; the keys queued
// before it stay.
int RunAndQuit(int s) {
  if (Argc < 2) {
    TcpPuts(s, 1, "USE: 33run filename\n");
    return 0;
  }
  int pushed = 0;
  bool full = false;
  // Once a key is refused, full stays set and nothing more is queued, so pushed is the exact
  // number of keys DropNewestKeys has to remove.
  auto push = [&](char c) {
    if (!full) full = UngetchI(uint8_t(c)) != 0;
    if (!full) ++pushed;
  };
  for (int i = 1; i < Argc && !full; ++i) {
    if (i > 1) push(' ');
    for (const char* c = Argv[i]; *c && !full; ++c) push(*c);
  }
  // The return goes through push as well, so a line that fits except for its return is also taken
  // back.
  push('\r');
  if (full) {
    DropNewestKeys(pushed);
    TcpPuts(s, 1, "Error:command line too long\n");
    return 0;
  }
  // The watchdog is turned off before the firmware is asked to quit. QuitTalmer is only a flag, so
  // this handler still returns normally.
  DisableWDT();
  QuitTalmer = 1;
  return 0;
}

// Never returns: it turns the watchdog on and then spins until the reset comes.
void ResetSystem() {
  EnableWDT();
  for (;;) GetTimeTicks();
}

int ResetSystemCmd(int) { ResetSystem(); }

int ReceiveFileInfo(int s) {
  if (InSktLen != kBlock0Size) {
    TcpPrint(s, 1, "Error:block size must be %d\n", kBlock0Size);
    return EndDownload();
  }
  if (Word(InSktBuf) != 0) {
    TcpPuts(s, 1, "Error:block number must be 0\n");
    return EndDownload();
  }
  // The header follows the two-byte block number and is copied only after the exact block length
  // was checked.
  std::memcpy(&DownloadHeader, InSktBuf + 2, sizeof DownloadHeader);
  DownloadRemaining = DownloadHeader.size;
  if (DownloadRemaining > FX_GetDiskFreeSize(DownloadDisk)) {
    TcpPuts(s, 1, "Not enough space\n");
    return EndDownload();
  }
  int r = FX_OpenWriteFile(DownloadDisk);
  if (r != 0) {
    TcpPrint(s, 1, "Error:cannot open the file (%d)\n", r);
    return EndDownload();
  }
  // Data blocks count from 1, as block 0 was this header. Even a file of size 0 returns 2 here,
  // and only a data block can complete it.
  DownloadBlockNo = 1;
  TcpPuts(s, 1, "OK:block 0,File info\n");
  return 2;
}

int ReceiveFileData(int s) {
  // Negative when the block is shorter than its head. The number and length below are then
  // replaced by 0 wherever their bytes were not received, so leftovers in the buffer are not used.
  int received = InSktLen - kBlockHeadSize;
  uint16_t number = InSktLen >= 2 ? Word(InSktBuf) : 0;
  int length = received >= 0 ? Word(InSktBuf + 2) : 0;
  // The length may be less than what arrived, and the surplus is ignored. It may not exceed the
  // remaining bytes: with 100 left, a length of 128 is refused, as the unsigned subtraction below
  // would wrap.
  if (received < 0 || number != DownloadBlockNo || length > kMaxBlockData || length > received ||
      uint32_t(length) > DownloadRemaining) {
    TcpPrint(s, 1, "Error:block=%d,%d\n", DownloadBlockNo, length);
    // One bad block ends the whole download, because the expected number returns to 0.
    return EndDownload();
  }
  int written = FX_WriteFile(DownloadDisk, InSktBuf + kBlockHeadSize, uint16_t(length));
  if (written != length) {
    TcpPrint(s, 1, "Error:flash write failed at block=%d\n", int(number));
    return EndDownload();
  }
  DownloadRemaining -= uint32_t(written);
  TcpPrint(s, 1, "OK:block=%d,%d\n", int(number), length);
  ++DownloadBlockNo;
  // The count reaching 0 marks the last block; there is no separate end message from the sender.
  if (DownloadRemaining != 0) return 2;
  return FinishDownload(s);
}

int CheckFile(int) { return 0; }
