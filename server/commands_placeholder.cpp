// Minimal serial-port command handlers until they land: each answers ERROR.
#include "server/commands.h"
#include "server/talm.h"

namespace {
int NotYet(CmdPacket* p) {
  TalmEchoCmd(p->socket, (p->data[0] - '0') * 10 + (p->data[1] - '0'), 0);
  return 0;
}
}  // namespace

int TalmSetBaud(CmdPacket* p, int) { return NotYet(p); }
int TalmSetLineControl(CmdPacket* p, int) { return NotYet(p); }
int TalmRTS(CmdPacket* p) { return NotYet(p); }
int TalmSetRecvTimeout(CmdPacket* p) { return NotYet(p); }
int TalmGetComStatus(CmdPacket* p) { return NotYet(p); }
int TalmBreak(CmdPacket* p) { return NotYet(p); }
int TalmFlowControl(CmdPacket* p) { return NotYet(p); }
int TalmGetStatus(CmdPacket* p) { return NotYet(p); }
int TalmSetUartTriggerLevel(CmdPacket* p) { return NotYet(p); }
int TalmSetBufferTriggerLevel(CmdPacket* p) { return NotYet(p); }
int TalmClearCom(CmdPacket* p) { return NotYet(p); }
int TalmGetMsr(CmdPacket* p) { return NotYet(p); }
