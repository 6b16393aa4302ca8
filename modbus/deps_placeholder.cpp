// Stand-ins for the calls of modbus/deps.h while their own subsystems are not
// in the tree: no tunnel switch. Weak, so that the real
// definitions take their place.
#include "modbus/deps.h"

#define GW_PLACEHOLDER __attribute__((weak))

GW_PLACEHOLDER int EnableCom(int) { return 0; }
GW_PLACEHOLDER int DisableCom(int) { return 0; }
