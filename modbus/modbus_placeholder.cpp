// Minimal Modbus gateway until its own module lands: requests are dropped.
#include "modbus/forward.h"
#include "modbus/modbustcp.h"

int TalmCmdModbus(CmdPacket*) { return 0; }
void Port502Start(int) {}
