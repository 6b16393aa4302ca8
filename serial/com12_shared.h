// What the COM1 and COM2 drivers share with the generic serial interface.
#pragma once

#include <cstdint>

// Receive-FIFO trigger levels, entry port - 1.
extern int16_t TriggerLevel[];
