// Stand-ins for the calls of modbus/deps.h while their own subsystems are not
// in the tree: sends that are dropped, no tunnel switch. Weak, so that the real
// definitions take their place.
#include "modbus/deps.h"

#define GW_PLACEHOLDER __attribute__((weak))

GW_PLACEHOLDER int16_t port_no = 0;
GW_PLACEHOLDER int16_t Port9999 = 9999;
GW_PLACEHOLDER int16_t PortUser = 0;
GW_PLACEHOLDER int EnableCom(int) { return 0; }
GW_PLACEHOLDER int DisableCom(int) { return 0; }
GW_PLACEHOLDER int TalmSendSocket(int, const char*, int length) { return length; }

GW_PLACEHOLDER int32_t ACKDELAY = 200;
GW_PLACEHOLDER uint16_t GetTcpipLibVer() { return 0x011E; }
