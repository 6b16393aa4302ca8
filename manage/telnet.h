// The Telnet console: one line-oriented session at a time with its own "/"
// commands; other lines go to the command port's dispatcher.
#pragma once

#include <cstdint>

#include "board/timebase.h"
#include "server/port10k.h"

constexpr int kTelnetLineMax = 80;
constexpr uint8_t kIac = 0xFF, kWill = 0xFB, kWont = 0xFC, kDo = 0xFD, kDont = 0xFE, kSb = 0xFA, kSe = 0xF0;
constexpr uint8_t kOptEcho = 0x01, kOptSuppressGoAhead = 0x03;

struct CmdTableRow {
  const char* name;
  void (*handler)(int s);
};

extern CmdPacket TelnetCmdPacket;
extern char TelnetLine[kTelnetLineMax + 1];
extern int16_t TelnetOptionState;
extern int16_t bTelnetEchoMode;
extern uint32_t P23TimeOut;
extern StopWatch swP23;
extern const CmdTableRow CT[];
extern const int CmdNo;

int TalmTelnet(int s, int event);
void CheckTelnetTimeout();
void SendTelnetPrompt(int s);
void DoTelnetCommand(int s, char* text);
int _CmdToArg(char* text);
// Removes every Telnet command sequence from the bytes; the new count.
int StripTelnetCommands(char* data, int n);

void DoEcho(int s);
void DoDisconnect(int s);
void DoIp(int s);
void DoMask(int s);
void DoGateway(int s);
void DoCom(int s);
void DoSetMode(int s);
void DoVersion(int s);
void DoRestart(int s);
void EchoIp(int s, int line_end);
void EchoMask(int s, int line_end);
void EchoGateway(int s, int line_end);
