// The trigger level of a port as the serial port opening reports it, until
// that code lands.
#include <cstdint>

#include "serial/com.h"

int GetTriggerLevel(int index) { return index >= 0 && index < 8 ? TriggerLevel[index] : 1; }
