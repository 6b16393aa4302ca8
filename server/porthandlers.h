// Handlers of the binary ports 9999, 502 and the user port; the
// remote-module bridge.
#pragma once

#include "server/port10k.h"

int RMIOPort(int s);
int TalmPort502(int s);
int TalmPortUser(int s);
int TalmCmdRmio(CmdPacket* p);
void Port9999Start(int s);
