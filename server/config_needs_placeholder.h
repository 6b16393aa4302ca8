// What the configuration commands, the housekeeping timer and the UDP
// service take from modules that have not landed yet: the TCP/IP library
// identity, the DHCP lease request, the file commands and the module reset.
#pragma once

#include <cstdint>

#include "net/hosttable.h"
#include "server/comport.h"  // NameKR52T, GetserverName

uint16_t GetTcpipLibVer();
void GetTcpipLibDate(char* dst);

extern uint32_t DhcpLeaseTime;

int Command(int s);
int ReceiveFileInfo(int s);
int ReceiveFileData(int s);
int CheckFile(int s);
[[noreturn]] void ResetSystem();
