// What the COM1 and COM2 drivers share with the generic serial interface.
#pragma once

#include <cstdint>

extern int16_t TriggerLevel[8];
