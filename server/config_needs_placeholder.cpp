// Stand-ins for what the configuration code needs from modules that have not
// landed yet; each goes when its module lands.
#include "server/config_needs_placeholder.h"

#include <cstdio>
#include <cstring>


uint16_t GetTcpipLibVer() { return 0x011E; }
void GetTcpipLibDate(char* dst) { std::memcpy(dst, "Jul 28 2014", 12); }

uint32_t DhcpLeaseTime;
