// Interface start and stop, the kit's poll step with the link and silence
// supervision and the direct ARP request (Portinit, Portterm and NetTask are
// declared with the kit).
#pragma once

#include <cstdint>

#include "platform/kit/kit.h"

extern int16_t bAutoLink;
extern int32_t MacTimeout, MacWdtTimeout, MacRxTimeout, tAutoArpToGateway;
extern uint32_t ttLastPacket, ttWdtLastPacket, ttLastMacRx;
extern uint16_t ArpRequestCnt;
extern int16_t LinkState;
extern uint32_t LinkStateTick;
extern uint16_t LinkRandomWait, LinkResetCycles;
extern uint32_t LastAutoArpTick;
extern uint32_t PacketOutCnt;

int __SendArp(const uint8_t* ip);
int NetStart();
