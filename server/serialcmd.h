// Serial-port commands of the command port: line settings, modem lines,
// break, flow control, FIFO trigger level, the bridge's forward rules,
// clearing the rings and the modem status.
#pragma once

#include "server/tunnel_deps_placeholder.h"

void TalmSetBaud(CmdPacket* p);                // 02, 06 (saving)
void TalmSetLineControl(CmdPacket* p);         // 03, 07 (saving)
void TalmRTS(CmdPacket* p);                    // 05
void TalmSetRecvTimeout(CmdPacket* p);         // 09
void TalmGetComStatus(CmdPacket* p);           // 16
void TalmBreak(CmdPacket* p);                  // 27
void TalmFlowControl(CmdPacket* p);            // 28
void TalmGetStatus(CmdPacket* p);              // 29
void TalmSetUartTriggerLevel(CmdPacket* p);    // 31
void TalmSetBufferTriggerLevel(CmdPacket* p);  // 32
void TalmClearCom(CmdPacket* p);               // 35
void TalmGetMsr(CmdPacket* p);                 // 37
