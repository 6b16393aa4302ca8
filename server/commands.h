// Handlers of the command port's numbered commands.
#pragma once

#include "server/port10k.h"

// Acts only on the exact six bytes "00quit"; anything else gets no answer.
int TalmQuit(CmdPacket* p);
int TalmVersion(CmdPacket* p);
// This and TalmSetLineControl take a second argument, so they do not fit a plain int
// (*)(CmdPacket*) table entry like the other handlers and need a call of their own.
int TalmSetBaud(CmdPacket* p, int save);
int TalmSetLineControl(CmdPacket* p, int save);
int TalmGetResetStatus(CmdPacket* p);
int TalmRTS(CmdPacket* p);
int TalmModifyIp(CmdPacket* p);
int TalmSetRecvTimeout(CmdPacket* p);
int TalmQueryServerName(CmdPacket* p);
int TalmDiag(CmdPacket* p);
int TalmModifyGateway(CmdPacket* p);
int TalmGetGateway(CmdPacket* p);
int TalmModifyMask(CmdPacket* p);
int TalmGetMask(CmdPacket* p);
int TalmGetComStatus(CmdPacket* p);
int TalmInport(CmdPacket* p);
int TalmOutport(CmdPacket* p);
int RaskBypassCmd(CmdPacket* p);
int TalmLedControl(CmdPacket* p);
int TalmGetMac(CmdPacket* p);
int TalmGetOsVer(CmdPacket* p);
int TalmSetEchoMode(CmdPacket* p);
int TalmReply(CmdPacket* p);
int TalmSetup(CmdPacket* p);
int TalmBreak(CmdPacket* p);
int TalmFlowControl(CmdPacket* p);
int TalmGetStatus(CmdPacket* p);
int TalmSetUartTriggerLevel(CmdPacket* p);
int TalmSetBufferTriggerLevel(CmdPacket* p);
int TalmLoadFile(CmdPacket* p);
int TalmGetLibVersion(CmdPacket* p);
int TalmClearCom(CmdPacket* p);
int TalmGetSystemTimeTicks(CmdPacket* p);
// Like the others, it gets the requesting connection through the packet, whose socket member says
// where an answer goes.
int TalmGetMsr(CmdPacket* p);
