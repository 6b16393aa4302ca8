// The gateway's forwarding steps and the serial slaves are not built yet:
// requests stay in their command buffers and serial ports get no service.
// Weak, so that the real steps take their place.
#include "modbus/modbus.h"

__attribute__((weak)) void SendModbusRequest(int16_t) {}
__attribute__((weak)) void CheckResponseTimeout(int16_t) {}
__attribute__((weak)) int16_t CheckModbusResponse(int16_t) { return 0; }
__attribute__((weak)) void SendModbusResponse(int16_t) {}
__attribute__((weak)) void CheckModbusRTURequest(int16_t) {}
__attribute__((weak)) void CheckModbusASCIIRequest(int16_t) {}
