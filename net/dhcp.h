// The DHCP client, installed as the interface start's and stop's hooks.
#pragma once

#include <cstdint>

extern int (*__DHCPget)(int netno, uint32_t lease_seconds);
extern int (*__DHCPrelease)(int netno);
extern uint8_t NewIP[4], NewMask[4], NewGateway[4];
extern uint32_t DhcpLeaseTime;

void Install_DHCP();
int DHCPget(int netno, uint32_t lease_seconds);
int DHCPrelease(int netno);
