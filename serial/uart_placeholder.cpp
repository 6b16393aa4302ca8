// Receive-FIFO trigger levels by port number, until the UART drivers land.
#include <cstdint>

int16_t TriggerLevel[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
