// The board library's PIO10 calls of this image (the timer-0 output pin used
// as I/O), which the PAB5 board's output converter selects with.
#pragma once

#include <cstdint>

void SetTo0Dir(int mode);
void SetTo0High();
void SetTo0Low();
uint16_t GetTo0();
