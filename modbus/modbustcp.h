// The Modbus/TCP request processor.
#pragma once

#include "server/port10k.h"

int TalmCmdModbus(CmdPacket* p);
