// The command port: cutting received segments into commands, the dispatch
// by command number and the reply framing.
#pragma once

#include <cstdint>

#include "settings/eepsettings.h"

struct CmdPacket {
  int16_t socket;
  int16_t length;
  char* data;
};

constexpr int kReadBufferSize = 1570;
constexpr int kMaxReceive = 1520;
extern char ReadUartChar[kReadBufferSize];

extern const char* MsgOk;
extern const char* MsgError;
extern const char* MsgReconnect;
extern int16_t MaxPort10KCmdNumber;

int DoPort10K(int s);
// One received segment of the command port (as DoPort10K handles it).
void DoPort10KSegment(int s, char* data, int n);
int TalmPort10000Cmd(CmdPacket* p);
void TalmEchoHead(int s, int number);
void TalmEchoTail(int s);
void TalmEchoCmd(int s, int number, int ok);
