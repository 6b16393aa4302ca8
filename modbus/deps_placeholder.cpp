// Stand-ins for the calls of modbus/deps.h while their own subsystems are not
// in the tree: an erased EEPROM in RAM (lost at every start), serial output
// that goes nowhere, sends that are dropped. Weak, so that the real
// definitions take their place.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "modbus/deps.h"

#define GW_PLACEHOLDER __attribute__((weak))

namespace {
uint8_t ramEeprom[64][256];
bool ramEepromErased = false;
uint8_t& ramByte(int block, int addr) {
  if (!ramEepromErased) {
    std::memset(ramEeprom, 0xFF, sizeof ramEeprom);
    ramEepromErased = true;
  }
  return ramEeprom[block & 63][addr & 0xFF];
}
}  // namespace

GW_PLACEHOLDER int EE_MultiRead(int block, int addr, int count, void* buf) {
  for (int i = 0; i < count; ++i) static_cast<uint8_t*>(buf)[i] = ramByte(block, addr + i);
  return 0;
}
GW_PLACEHOLDER int EE_MultiWrite(int block, int addr, int count, const void* buf) {
  for (int i = 0; i < count; ++i) ramByte(block, addr + i) = static_cast<const uint8_t*>(buf)[i];
  return 0;
}
GW_PLACEHOLDER int EE_RandomRead(int block, int addr) { return ramByte(block, addr); }
GW_PLACEHOLDER int EE_RandomWrite(int block, int addr, int value) {
  ramByte(block, addr) = static_cast<uint8_t>(value);
  return 0;
}
GW_PLACEHOLDER void EE_WriteEnable() {}
GW_PLACEHOLDER void EE_WriteProtect() {}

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

GW_PLACEHOLDER ComSetting ComData[8] = {
    {9600, 8, 0, 1, 0}, {9600, 8, 0, 1, 0}, {9600, 8, 0, 1, 0}, {9600, 8, 0, 1, 0},
    {9600, 8, 0, 1, 0}, {9600, 8, 0, 1, 0}, {9600, 8, 0, 1, 0}, {9600, 8, 0, 1, 0},
};
GW_PLACEHOLDER void TalmSaveComData(int) {}

GW_PLACEHOLDER int16_t port_no = 0;
GW_PLACEHOLDER int16_t Port9999 = 9999;
GW_PLACEHOLDER int16_t PortUser = 0;
GW_PLACEHOLDER int EnableCom(int) { return 0; }
GW_PLACEHOLDER int DisableCom(int) { return 0; }
GW_PLACEHOLDER int TalmSendSocket(int, const char*, int length) { return length; }

GW_PLACEHOLDER int32_t ACKDELAY = 200;
GW_PLACEHOLDER uint16_t GetTcpipLibVer() { return 0x011E; }
