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
uint32_t TimeMS() { return GetTimeTicks() + basems; }
void SetTimeMS(uint32_t ms) { basems = ms; }

void Ninitbuf(int, int) {}
NetMessage* Ngetbuf() { return nullptr; }
void Nrelbuf(NetMessage*) {}
const ProtocolTable ussNE2000Table = {"NE2000", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 20};

void NetTask(int) {}
int Portinit(const char*) {
  nets[0].state = 1;
  return 0;
}
int Portterm(const char*) {
  nets[0].state = -2;
  return 0;
}

// The Ethernet driver's link flag and chip type, until the driver lands.
int16_t bEthernetLinkOk = 1;
int16_t MacType = 9000;
