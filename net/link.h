// Interface start and stop, the kit's poll step and the packet-buffer pool
// (Portinit, Portterm, NetTask and Ninitbuf are declared with the kit).
#pragma once

#include "platform/kit/kit.h"

// Counters of the Ethernet driver: frames put into the receive ring and
// controller initialisations.
extern uint32_t PacketInCnt;
extern uint16_t Reset8019;
