// Interface start and stop, the kit's poll step with the link and silence
// supervision, the direct ARP request and the packet-buffer pool (Portinit,
// Portterm, NetTask, Ninitbuf, Ngetbuf and Nrelbuf are declared with the kit).
#pragma once

#include <cstdint>

#include "platform/kit/kit.h"

constexpr int kPoolBuffers = 31;

extern int16_t bAutoLink;
extern int32_t MacTimeout, MacWdtTimeout, MacRxTimeout, tAutoArpToGateway;
extern uint32_t ttLastPacket, ttWdtLastPacket, ttLastMacRx;
extern uint16_t ArpRequestCnt;
extern int16_t LinkState;
extern uint32_t LinkStateTick;
extern uint16_t LinkRandomWait, LinkResetCycles;
extern uint32_t LastAutoArpTick;
extern uint32_t PacketOutCnt;
extern NetMessage* BufTable[kPoolBuffers];
extern NetMessage* Nbufbase;
extern NetMessage* Nfirstbuf;

int __SendArp(const uint8_t* ip);
int NetStart();
void FreeBufPool();
void NcheckBuffer();

// Counters of the Ethernet driver shown by the display pages (net/dm9000.h).
extern uint32_t PacketInCnt;
extern uint16_t Reset8019;
