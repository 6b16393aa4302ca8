// What the configuration commands, the housekeeping timer and the UDP
// service take from modules that have not landed yet: the TCP/IP library
// identity and the DHCP lease request. The file commands and the module
// reset are manage/filecmd.h.
#pragma once

#include <cstdint>

#include "manage/filecmd.h"
#include "net/hosttable.h"
#include "server/comport.h"  // NameKR52T, GetserverName

uint16_t GetTcpipLibVer();
void GetTcpipLibDate(char* dst);

extern uint32_t DhcpLeaseTime;
