// Receive-FIFO trigger levels by port (index port - 1), until the UART drivers land.
#include <cstdint>

int16_t TriggerLevel[8] = {1, 1, 8, 8, 8, 8, 8, 8};
