// Interim declarations of what the bridge and the serial commands take from
// the socket table, the print functions, the settings and the drivers, until
// their own headers land.
#pragma once

#include <cstdint>

#include "board/timebase.h"

constexpr int kMaxSocketCount = 32;
constexpr int kSocketRingSize = 1400;

struct SocketState {
  int16_t flag;
  uint8_t address[16];
};

extern int16_t port_no;
extern int16_t MaxSocket;
extern int16_t MasterSocketNo;
extern uint32_t CurrentLoopTimeTicks;
extern int16_t SocketType[kMaxSocketCount];
extern int16_t TcpPortIdx[kMaxSocketCount];
extern SocketState sst[kMaxSocketCount];
extern char* CmdFromClient[kMaxSocketCount];
extern int16_t CmdIdx[kMaxSocketCount];
extern int16_t CmdOutIdx[kMaxSocketCount];
extern uint32_t CmdReady[kMaxSocketCount];

int recv(int s, char* buf, int len, int flags);
int TalmSendSocket(int s, const char* data, int len);
int RaskDisConnect(int s);
void TalmEchoHead(int s, int number);
void TalmEchoTail(int s);
void TalmEchoCmd(int s, int number, int ok);
int TcpPrint(int s, int flush, const char* fmt, ...);

// Serial driver tables, one entry per port number 0..8.
using ComReadFn = int (*)(char* buf, int max);
using ComWriteFn = int (*)(const char* data, int count);
using ComIntFn = int (*)();
using ComVoidFn = void (*)();
using ComBaudFn = int (*)(uint32_t baud);
using ComFormatFn = int (*)(int data_bits, int parity, int stop_bits);
using ComModeFn = void (*)(int mode);
using ComLevelFn = int (*)(int level);
extern int16_t TriggerLevel[9];

struct CmdPacket {
  int16_t socket;
  int16_t length;
  char* data;
};

struct ComSetting {
  uint32_t baud;
  uint8_t data_bits;
  uint8_t parity;
  uint8_t stop_bits;
  uint8_t check;
};
extern ComSetting ComData[8];
void TalmSaveComData(int index);
void SetDefaultBufferedDataTimeout(int index);
int SetBreakMode(int port, int on);
int GetCtsControlMode(int port);
int GetRtsControlMode(int port);
