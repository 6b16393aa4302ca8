// User hooks of the reference image: binds the memory tables, serves the
// Modbus side of one serial port per pass and moves the PAB4 board's inputs
// and outputs between the board and the tables.
#include "user/user.h"

#include <cmath>
#include <cstdio>

#include "user/pab4.h"

int16_t iMemory_AO[kUserTableSize];
int16_t iMemory_AI[kUserTableSize];
uint8_t iMemory_DO[kUserTableSize];
uint8_t iMemory_DI[kUserTableSize];

int16_t iScanCOMPort = 1;
int16_t iScanUserProcess = 0;
int16_t iScanIoboardProcess = 0;

namespace {

constexpr char kBinaryCmdReply[] = "User-defined command(23)";
constexpr float kFullScale = 32767.0f;
constexpr int kBoardBits = 3;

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

void readDigitalInputs() {
  int bits = PAB4_Read_All_DI();
  for (int i = 0; i < kBoardBits; ++i) iMemory_DI[i] = (bits >> i) & 1;
}

void writeDigitalOutputs() {
  int bits = 0;
  for (int i = 0; i < kBoardBits; ++i)
    if (iMemory_DO[i] != 0) bits |= 1 << i;
  PAB4_Write_All_DO(bits);
}

}  // namespace

int16_t ScaledToRegister(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 32767.0f) return 32767;
  if (value <= -32768.0f) return -32768;
  return static_cast<int16_t>(value);
}

int16_t ScanIoboard(int16_t step) {
  switch (step) {
    case 0:
      iMemory_AI[0] = ScaledToRegister(PAB4_AnalogIn(0) / 20.0f * kFullScale);
      return 1;
    case 1:
      iMemory_AI[1] = ScaledToRegister(PAB4_AnalogIn(1) / 10.0f * kFullScale);
      return 2;
    case 2:
      PAB4_AnalogOut(0, iMemory_AO[0] / kFullScale * 10.0f);
      return 3;
    case 3:
      PAB4_AnalogOut(1, iMemory_AO[1] / kFullScale * 10.0f);
      return 4;
    case 4:
      readDigitalInputs();
      return 5;
    case 5:
      writeDigitalOutputs();
      return 0;
    default:
      return 0;
  }
}

int16_t ScanUserProcess(int16_t step) {
  switch (step) {
    case 0:
      iMemory_AI[16] = 0x5A1E;
      return 1;
    case 1:
      iMemory_DI[17] = 1;
      return 0;
    default:
      return 0;
  }
}

int UserInit() {
  InitModbus(iMemory_DI, iMemory_DO, iMemory_AI, iMemory_AO, kUserTableSize, kUserTableSize, kUserTableSize,
             kUserTableSize);
  int mask = PAB4_Init();
  Port9999 = 0;
  return mask;
}

void UserLoopFun() {
  if (iScanCOMPort >= 1 && iScanCOMPort <= kModbusPorts) serveModbusPort(iScanCOMPort);
  if (++iScanCOMPort > iTotalCOMPort) iScanCOMPort = 1;
  iScanUserProcess = ScanUserProcess(iScanUserProcess);
  iScanIoboardProcess = ScanIoboard(iScanIoboardProcess);
}

int UserCmd(char* text, char* reply) {
  std::snprintf(reply, kUserCmdReplySize, "%s", text);
  return 1;
}

int TalmUserBinaryCmd(CmdPacket* p) {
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
