// The housekeeping timer and the soft reset.
#pragma once

#include <cstdint>

#include "board/timebase.h"

extern StopWatch swTimer, swLed, swSystem, swDhcp;
extern uint32_t ulSystemTimeout;
extern uint32_t ulSocketTimeout;

void TalmTimer();
[[noreturn]] void SoftReset();
