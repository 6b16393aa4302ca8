// The user hooks every image provides.
#pragma once

#include "server/port10k.h"

int UserInit();
void UserLoopFun();
// reply needs room for kUserCmdReplySize bytes: the shared answers cut text to that size, ending
// zero included.
int UserCmd(char* text, char* reply);
int TalmUserBinaryCmd(CmdPacket* p);
int TalmCmdUser(CmdPacket* p);
void PortUserStart(int s);
void Modbus_Request_Event(char* data, int16_t* length);
void Modbus_Response_Event(char* reply, int16_t* length);
void UserCount();
