// The trigger level of a port as the serial port opening reports it, until
// that code lands.
#include <cstdint>

extern int16_t TriggerLevel[9];

int GetTriggerLevel(int index) { return index >= 0 && index < 8 ? TriggerLevel[index + 1] : 1; }
