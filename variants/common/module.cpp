/*
 * Holds the Modbus tables and the port scan for the variant images, and answers the user hooks by
 * forwarding to named functions that an image can also call itself. BindModbusTables hands the
 * tables to the Modbus layer. Each ServeNextModbusPort call then serves at most one port and
 * advances iScanCOMPort, so the ports take turns over successive calls.
 */
#include "variants/common/module.h"

#include <cstdio>

int16_t iMemory_AO[kUserTableSize];
int16_t iMemory_AI[kUserTableSize];
uint8_t iMemory_DO[kUserTableSize];
uint8_t iMemory_DI[kUserTableSize];

int16_t iScanCOMPort = 1;

namespace {
constexpr char kBinaryCmdReply[] = "User-defined command(23)";
}  // namespace

void BindModbusTables() {
  InitModbus(iMemory_DI, iMemory_DO, iMemory_AI, iMemory_AO, kUserTableSize, kUserTableSize, kUserTableSize,
             kUserTableSize);
}

void ServeNextModbusPort() {
  int16_t p = iScanCOMPort;
  // A cursor outside the range skips the service, yet the step below still moves it on.
  if (p >= 1 && p <= kModbusPorts) {
    if (mtModbusPort[p].iMode == COM_ModbusRTU_Slave) CheckModbusRTURequest(p);
    if (mtModbusPort[p].iMode == COM_ModbusASCII_Slave) CheckModbusASCIIRequest(p);
    if (mtModbusPort[p].iMode == COM_ModbusRTU_Gateway) {
      SendModbusRequest(p);
      CheckResponseTimeout(p);
      CheckModbusResponse(p);
      SendModbusResponse(p);
    }
  }
  if (++iScanCOMPort > iTotalCOMPort) iScanCOMPort = 1;
}

bool PortProgrammed(int16_t port) { return mtModbusPort[port].iMode == COM_Programming; }

int EchoUserCmd(char* text, char* reply) {
  // The "%s" format keeps percent signs in text literal, and the size bound cuts a longer text.
  std::snprintf(reply, kUserCmdReplySize, "%s", text);
  return 1;
}

int ReplyUserBinaryCmd(CmdPacket* p) {
  TalmSendSocket(p->socket, kBinaryCmdReply, sizeof kBinaryCmdReply - 1);
  return 1;
}

int EchoUserData(CmdPacket* p) {
  TalmSendSocket(p->socket, p->data, p->length);
  return 1;
}

// The hooks every variant image answers alike.
int UserCmd(char* text, char* reply) { return EchoUserCmd(text, reply); }
int TalmUserBinaryCmd(CmdPacket* p) { return ReplyUserBinaryCmd(p); }
int TalmCmdUser(CmdPacket* p) { return EchoUserData(p); }
void PortUserStart(int) {}
void Modbus_Request_Event(char*, int16_t*) {}
void Modbus_Response_Event(char*, int16_t*) {}
void UserCount() {}
