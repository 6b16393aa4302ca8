// Minimal DHCP client until its own module lands: no lease is ever taken.
#include "net/dhcp.h"

int (*__DHCPget)(int, uint32_t);
int (*__DHCPrelease)(int);
uint8_t NewIP[4], NewMask[4], NewGateway[4];

void Install_DHCP() {}
int DHCPget(int, uint32_t) { return -1; }
int DHCPrelease(int) { return -1; }
