// Minimal network interface until its own module lands: the clock of the kit,
// an interface that opens at once and a host table without rows.
#include "board/timebase.h"
#include "net/dhcp.h"
#include "net/hosttable.h"
#include "net/link.h"
#include "net/portlayer.h"

uint32_t basems;
int16_t Nclocktick = 1;
uint16_t portnumber;
uint32_t PacketInCnt;
uint16_t Reset8019;

int Nclkinit() { return 0; }
void Nclkterm() {}
int Ninitsupp() {
  basems = 0;
  Nclocktick = 1;
  return 0;
}
void Ninitbuf(int, int) {}
uint32_t TimeMS() { return GetTimeTicks() + basems; }
void SetTimeMS(uint32_t ms) { basems = ms; }

void NetTask(int) {}
int Portinit(const char*) {
  nets[0].state = 1;
  return 0;
}
int Portterm(const char*) {
  nets[0].state = -2;
  return 0;
}

void Install_DHCP() {}
int DHCPget(int, uint32_t) { return -1; }
