// The DHCP client.
#pragma once

#include <cstdint>

constexpr int kDhcpHostNameLen = 30;
extern char DHCP_HostName[kDhcpHostNameLen + 1];  // "/hostname="

void Install_DHCP();
int DHCPget(int netno, uint32_t lease_seconds);
