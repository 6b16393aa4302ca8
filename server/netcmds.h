// Network, system and file-transfer commands of the command port: the state
// they own.
#pragma once

#include <cstdint>

#include "board/timebase.h"

constexpr int kUseReturnDataSize = 1024;
constexpr uint32_t kLoadFileIdleMs = 30000;

extern uint32_t ResetStatusMask;
extern int16_t LoadFileSocket;
extern int16_t LoadFileState;
extern StopWatch swLoadFile;
extern char* InSktBuf;
extern int16_t InSktLen;
extern char UseReturnData[kUseReturnDataSize];

// The board library's and the TCP/IP library's versions and dates, as the
// version reports print them.
struct LibIdentity {
  uint16_t lib, net;
  char lib_date[16], net_date[16];
};
LibIdentity ReadLibIdentity();

// A closed connection gives up the file transfer it owns.
void TalmLoadFileRelease(int s);
// While socket s downloads data blocks, its segments go to
// TalmLoadFileSegment, which reassembles each block by its length field.
bool TalmLoadFileTakesBlocks(int s);
void TalmLoadFileSegment(int s, char* data, int n);
