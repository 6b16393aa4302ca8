// The DHCP client.
#pragma once

#include <cstdint>

void Install_DHCP();
int DHCPget(int netno, uint32_t lease_seconds);
