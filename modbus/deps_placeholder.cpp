// Stand-ins for the calls of modbus/deps.h whose subsystems are not in the
// tree yet. Weak, so that the real definitions take their place.
#include "modbus/deps.h"

#define GW_PLACEHOLDER __attribute__((weak))

GW_PLACEHOLDER uint16_t GetTcpipLibVer() { return 0x011E; }
