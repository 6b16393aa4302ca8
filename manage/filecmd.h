// Command 33's file commands: the text sub-commands (fileno, dir, load, del,
// run, reset) and the download of a file in numbered binary blocks.
#pragma once

#include <cstdint>

#include "board/flashdisk.h"

constexpr int kBlock0Size = 34;      // block number and file header
constexpr int kMaxBlockData = 1456;  // data bytes of one block
constexpr int kBlockHeadSize = 4;    // block number and data length

// A row of the sub-command table: the Telnet console's CmdTableRow has
// handlers without a result, these return the transfer's next state.
struct FileCmdRow {
  const char* name;
  int (*handler)(int s);
};

extern int16_t DownloadDisk;
extern FxFileHeader DownloadHeader;
extern uint32_t DownloadRemaining;
extern uint16_t DownloadBlockNo;
extern const FileCmdRow Cmd_33[];

int Command(int s);
int ReceiveFileInfo(int s);
int ReceiveFileData(int s);
int CheckFile(int s);
int DoAskFileNumber(int s);
int DoDir(int s);
int DoAskLoad(int s);
int DoDeleteFile(int s);
int RunAndQuit(int s);
// Switches the watchdog on and waits for it to reset the module.
[[noreturn]] void ResetSystem();
int ResetSystemCmd(int s);
