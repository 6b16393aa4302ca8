// Stand-ins for the calls of modbus/deps.h while their own subsystems are not
// in the tree: serial output that goes nowhere, sends that are dropped. Weak, so that the real
// definitions take their place.
#include <cstdarg>
#include <cstdio>

#include "modbus/deps.h"

#define GW_PLACEHOLDER __attribute__((weak))

GW_PLACEHOLDER int GetComportNumber() { return 2; }
GW_PLACEHOLDER int printCom(int, const char* fmt, ...) {
  char buf[160];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return n;
}
GW_PLACEHOLDER int ToComBufn(int, const char*, int count) { return count > 0 ? count : 0; }
GW_PLACEHOLDER int SetBaudrate(int, uint32_t) { return 0; }
GW_PLACEHOLDER int SetDataFormat(int, int, int, int) { return 0; }
GW_PLACEHOLDER int WaitTransmitOver(int) { return 0; }

GW_PLACEHOLDER int16_t port_no = 0;
GW_PLACEHOLDER int16_t Port9999 = 9999;
GW_PLACEHOLDER int16_t PortUser = 0;
GW_PLACEHOLDER int EnableCom(int) { return 0; }
GW_PLACEHOLDER int DisableCom(int) { return 0; }
GW_PLACEHOLDER int TalmSendSocket(int, const char*, int length) { return length; }

GW_PLACEHOLDER int32_t ACKDELAY = 200;
GW_PLACEHOLDER uint16_t GetTcpipLibVer() { return 0x011E; }
