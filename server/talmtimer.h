// The housekeeping timer and the soft reset.
#pragma once

#include <cstdint>

#include "board/timebase.h"
#include "settings/eepsettings.h"

extern StopWatch swTimer, swLed, swSystem;

void TalmTimer();
[[noreturn]] void SoftReset();
