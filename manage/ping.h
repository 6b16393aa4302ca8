// The gateway ping ("/ping="): DoPing is one step, called by the main loop
// while bPingGateway is set.
#pragma once

#include <cstdint>

extern int16_t PingCnt;          // requests still to send
extern int16_t PingState;        // 0 send, 1 wait for the reply, 2 pause
extern int16_t PingSocket;       // -1 when none
extern uint32_t PingSeqCounter;  // requests sent
extern uint32_t PingSendTicks;   // main-loop time of the last send

void DoPing();
