// Minimal command handlers until the serial-port, network and system
// commands land: each answers ERROR; "00quit" ends the server.
#include <cstdlib>
#include <cstring>

#include "server/commands.h"
#include "server/talm.h"

namespace {
// Rebuilds the command number from the first two characters, so '1' and '2' give 12, and echoes it
// with 0 as the status. Nothing is checked here: the packet must already begin with two decimal
// digits.
int NotYet(CmdPacket* p) {
  TalmEchoCmd(p->socket, (p->data[0] - '0') * 10 + (p->data[1] - '0'), 0);
  return 0;
}
}  // namespace

int TalmQuit(CmdPacket* p) {
  // The length is compared first, so memcmp never looks beyond a short packet, and a longer text
  // starting with "00quit" does not end the server.
  if (p->length == 6 && std::memcmp(p->data, "00quit", 6) == 0) {
    // The answer is issued before the quit flag is set.
    TalmEchoCmd(p->socket, 0, 1);
    QuitTalmer = 1;
  }
  return 0;
}
int TalmVersion(CmdPacket* p) { return NotYet(p); }
int TalmGetResetStatus(CmdPacket* p) { return NotYet(p); }
int TalmModifyIp(CmdPacket* p) { return NotYet(p); }
int TalmQueryServerName(CmdPacket* p) { return NotYet(p); }
int TalmDiag(CmdPacket* p) { return NotYet(p); }
int TalmModifyGateway(CmdPacket* p) { return NotYet(p); }
int TalmGetGateway(CmdPacket* p) { return NotYet(p); }
int TalmModifyMask(CmdPacket* p) { return NotYet(p); }
int TalmGetMask(CmdPacket* p) { return NotYet(p); }
// No I/O port is touched by this handler or the next.
int TalmInport(CmdPacket* p) { return NotYet(p); }
int TalmOutport(CmdPacket* p) { return NotYet(p); }
int RaskBypassCmd(CmdPacket* p) { return NotYet(p); }
int TalmLedControl(CmdPacket* p) { return NotYet(p); }
int TalmGetMac(CmdPacket* p) { return NotYet(p); }
int TalmGetOsVer(CmdPacket* p) { return NotYet(p); }
int TalmSetEchoMode(CmdPacket* p) { return NotYet(p); }
int TalmReply(CmdPacket* p) { return NotYet(p); }
int TalmSetup(CmdPacket* p) { return NotYet(p); }
int TalmLoadFile(CmdPacket* p) { return NotYet(p); }
int TalmGetLibVersion(CmdPacket* p) { return NotYet(p); }
int TalmGetSystemTimeTicks(CmdPacket* p) { return NotYet(p); }
