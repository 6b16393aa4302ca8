// The memory tables, the serial-port scan and the hooks that every image
// answers alike.
#include <cmath>
#include <cstdio>

#include "user/user.h"

int16_t iMemory_AO[kUserTableSize];
int16_t iMemory_AI[kUserTableSize];
uint8_t iMemory_DO[kUserTableSize];
uint8_t iMemory_DI[kUserTableSize];

int16_t iScanCOMPort = 1;

namespace {

constexpr char kBinaryCmdReply[] = "User-defined command(23)";

void serveModbusPort(int16_t p) {
  if (mtModbusPort[p].iMode == COM_ModbusRTU_Slave) CheckModbusRTURequest(p);
  if (mtModbusPort[p].iMode == COM_ModbusASCII_Slave) CheckModbusASCIIRequest(p);
  if (mtModbusPort[p].iMode == COM_ModbusRTU_Gateway) {
    SendModbusRequest(p);
    CheckResponseTimeout(p);
    CheckModbusResponse(p);
    SendModbusResponse(p);
  }
}

}  // namespace

void BindUserTables() {
  InitModbus(iMemory_DI, iMemory_DO, iMemory_AI, iMemory_AO, kUserTableSize, kUserTableSize, kUserTableSize,
             kUserTableSize);
}

void ScanModbusPort() {
  // Ports count from 1. A cursor outside 1..iTotalCOMPort serves nothing in this pass but still
  // moves on, so it finds its way back into range.
  if (iScanCOMPort >= 1 && iScanCOMPort <= iTotalCOMPort) serveModbusPort(iScanCOMPort);
  if (++iScanCOMPort > iTotalCOMPort) iScanCOMPort = 1;
}

bool PortProgrammed(int16_t port) { return mtModbusPort[port].iMode == COM_Programming; }

int16_t ScaledToRegister(float value) {
  // NaN fails both limit tests below and would reach the cast, where its conversion is undefined.
  if (std::isnan(value)) return 0;
  // The limits come before the cast because converting an out-of-range float is undefined. 40000.0
  // gives 32767, and -1.9 gives -1.
  if (value >= 32767.0f) return 32767;
  if (value <= -32768.0f) return -32768;
  return static_cast<int16_t>(value);
}

void BitsToDiscreteInputs(int bits, int count) {
  // Bits 101 with a count of 3 store 1, 0, 1. Entries from count upward keep their values.
  for (int i = 0; i < count; ++i) iMemory_DI[i] = (bits >> i) & 1;
}

int CoilsToBits(int count) {
  int bits = 0;
  // Coils holding 1, 0, 7 give 5, since a non-zero byte counts as one bit.
  for (int i = 0; i < count; ++i)
    if (iMemory_DO[i] != 0) bits |= 1 << i;
  return bits;
}

int UserCmd(char* text, char* reply) {
  std::snprintf(reply, kUserCmdReplySize, "%s", text);
  return 1;
}

int TalmUserBinaryCmd(CmdPacket* p) {
  // The ending zero is left out of the length, so 24 bytes go out.
  TalmSendSocket(p->socket, kBinaryCmdReply, sizeof kBinaryCmdReply - 1);
  return 1;
}

int TalmCmdUser(CmdPacket* p) {
  TalmSendSocket(p->socket, p->data, p->length);
  return 1;
}

void PortUserStart(int) {}
void Modbus_Request_Event(char*, int16_t*) {}
void Modbus_Response_Event(char*, int16_t*) {}
void UserCount() {}
