// What the user modules of the variant images share: the four Modbus memory
// tables, the serial-port scan and the reference module's answers to the
// command-port and user-port hooks, which module.cpp also defines for every
// variant image.
#pragma once

#include <cstdint>

#include "modbus/modbus.h"
#include "server/talm.h"
#include "user/userhooks.h"

constexpr int kUserTableSize = 100;
constexpr int kUserCmdReplySize = 1024;

extern int16_t iMemory_AO[kUserTableSize];
extern int16_t iMemory_AI[kUserTableSize];
extern uint8_t iMemory_DO[kUserTableSize];
extern uint8_t iMemory_DI[kUserTableSize];

extern int16_t iScanCOMPort;

// InitModbus with the four tables.
void BindModbusTables();
// The Modbus service of port iScanCOMPort by its mode (RTU slave, ASCII
// slave, gateway), then the scan moves on to the next port.
void ServeNextModbusPort();
// Whether the port is left to the user module (mode 2).
bool PortProgrammed(int16_t port);

// The reference module's answers: the command-19 echo, the 24-byte reply
// to command 23, the user-port echo.
int EchoUserCmd(char* text, char* reply);
int ReplyUserBinaryCmd(CmdPacket* p);
int EchoUserData(CmdPacket* p);
