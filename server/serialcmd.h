// Serial-port commands of the command port: line settings, modem lines,
// break, flow control, FIFO trigger level, the bridge's forward rules,
// clearing the rings and the modem status.
#pragma once

#include "server/commands.h"

int TalmSetBaud(CmdPacket* p, int save);         // 02, 06 (saving)
int TalmSetLineControl(CmdPacket* p, int save);  // 03, 07 (saving)
int TalmRTS(CmdPacket* p);                       // 05
int TalmSetRecvTimeout(CmdPacket* p);            // 09
int TalmGetComStatus(CmdPacket* p);              // 16
int TalmBreak(CmdPacket* p);                     // 27
int TalmFlowControl(CmdPacket* p);               // 28
int TalmGetStatus(CmdPacket* p);                 // 29
int TalmSetUartTriggerLevel(CmdPacket* p);       // 31
int TalmSetBufferTriggerLevel(CmdPacket* p);     // 32
int TalmClearCom(CmdPacket* p);                  // 35
int TalmGetMsr(CmdPacket* p);                    // 37
