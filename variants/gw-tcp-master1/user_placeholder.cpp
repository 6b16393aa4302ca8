// Minimal user hooks until this image's user module lands; UserInit
// keeps the bridge port open as the image's module does.
#include "server/talm.h"
#include "user/userhooks.h"

int UserInit() { return 0; }
void UserLoopFun() {}
int UserCmd(char*, char*) { return 0; }
int TalmUserBinaryCmd(CmdPacket*) { return 0; }
int TalmCmdUser(CmdPacket*) { return 0; }
void PortUserStart(int) {}
void Modbus_Request_Event(char*, int16_t*) {}
void Modbus_Response_Event(char*, int16_t*) {}
void UserCount() {}
