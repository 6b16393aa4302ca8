// Gateway forwarding: the four command buffers of a gateway port are sent out
// one at a time as Modbus RTU frames, and the checked reply goes back to the
// Modbus/TCP client or the serial slave port that asked.
#include <cstring>

#include "board/lib.h"
#include "modbus/modbus.h"

namespace {

constexpr int kHeader = 6;
constexpr int16_t kTcpUplink = 502;
constexpr int kMaxFrame = kCommandBufferSize - kHeader;  // 250 bytes with the CRC
constexpr int kMinReply = kHeader + 4;
// The longest read reply: unit id, function code, a byte count of 255, the
// data and the CRC. A read of 125 registers (255 bytes) does not fit a slot.
constexpr int kMaxReply = 3 + 255 + 2;
constexpr int kReplyBufferSize = kHeader + kMaxReply;

enum SlotState : int16_t { kFree = 0, kStored = 1, kSent = 2, kChecked = 3 };

// Unit id and function code of the request a port sent last: only a reply
// that matches them is the answer.
uint8_t sentUnit[kModbusPorts + 1];
uint8_t sentFunction[kModbusPorts + 1];
// Per port: the reply is collected here, behind a copy of the request's
// header; one that fits goes into its slot, a longer one is sent from here.
uint8_t replyBuffer[kModbusPorts + 1][kReplyBufferSize];
bool longReply[kModbusPorts + 1];

bool served(int16_t port) { return port >= 1 && port <= kModbusPorts; }

void trace(const char* text) {
  if (iDebugPort != 0) printCom(iDebugPort, "%s", text);
}

void releaseSlot(ModbusPortInfo& info, int k) {
  info.iStatus[k] = kFree;
  info.iIndex = static_cast<int16_t>((k + 1) % kCommandBuffers);
}

// Whether a reply of len slot positions is complete, by its function code.
bool replyComplete(const uint8_t* slot, int len) {
  switch (slot[7]) {
    case 1:
    case 2:
    case 3:
    case 4:
      return len == slot[8] + 11;
    case 5:
    case 6:
    case 15:
    case 16:
      return len == 14;
    case 0x81:
    case 0x82:
    case 0x83:
    case 0x84:
    case 0x85:
    case 0x86:
    case 0x8F:
    case 0x90:
      return true;
    default:
      return false;
  }
}

// Reads the reply into the port's reply buffer until it is complete or the
// gap ends it; returns the positions filled, or -1 when it would not fit.
int collectReply(int16_t port, uint8_t* buf) {
  int len = kHeader;
  bool overflow = false, complete = false;
  StopWatch gap;
  T_StopWatchStart(&gap);
  while (!complete && T_StopWatchGetTime(&gap) <= static_cast<uint32_t>(iModbusRTU_Blank[port])) {
    while (!complete && IsCom(port)) {
      uint8_t c = static_cast<uint8_t>(ReadCom(port));
      if (len < kReplyBufferSize)
        buf[len++] = c;
      else
        overflow = true;
      if (iDebugPort != 0) printCom(iDebugPort, "[%02X] ", c);
      T_StopWatchStart(&gap);
      if (len > 10 && !overflow) complete = replyComplete(buf, len);
    }
    RefreshWDT();
  }
  return overflow ? -1 : len;
}

// Checks a reply of len positions collected in the port's reply buffer and
// puts the answer into slot k, or leaves one too long for it in the buffer;
// true when it is the answer.
bool acceptReply(int16_t port, ModbusPortInfo& info, int k, int len) {
  uint8_t* reply = replyBuffer[port];
  int16_t frame = static_cast<int16_t>(len - 8);
  Modbus_GetCRC(reply + kHeader, static_cast<uint16_t>(frame));
  if (reply[len - 2] != CRCLo || reply[len - 1] != CRCHi) {
    trace("    CRC error!\n\r");
    releaseSlot(info, k);
    return false;
  }
  if (reply[6] != sentUnit[port] || (reply[7] & 0x7F) != sentFunction[port]) {
    trace("    Not the reply to this request, dropped.\n\r");
    return false;  // a late reply to an earlier request: keep waiting
  }
  uint8_t* slot = info.cCommandBuffer[k];
  longReply[port] = len > kCommandBufferSize;
  if (longReply[port])
    std::memcpy(reply, slot, kHeader);
  else
    std::memcpy(slot + kHeader, reply + kHeader, static_cast<size_t>(len - kHeader));
  info.iLength[k] = frame;
  uint8_t* header = longReply[port] ? reply : slot;
  header[4] = static_cast<uint8_t>(frame >> 8);
  header[5] = static_cast<uint8_t>(frame);
  info.iStatus[k] = kChecked;
  trace("    CRC ok.\n\r");
  return true;
}

void sendAsciiFrame(int16_t port, uint8_t* frame, int16_t length) {
  frame[length] = LRC(frame, static_cast<uint16_t>(length));
  printCom(port, ":");
  for (int i = 0; i <= length; ++i) {
    WaitTransmitOver(port);
    RefreshWDT();
    printCom(port, "%02X", frame[i]);
  }
  printCom(port, "\r\n");
}

void sendRtuFrame(int16_t port, uint8_t* frame, int16_t length) {
  Modbus_GetCRC(frame, static_cast<uint16_t>(length));
  frame[length] = CRCLo;
  frame[length + 1] = CRCHi;
  ToComBufn(port, reinterpret_cast<const char*>(frame), length + 2);
}

void replyToSerial(int16_t port, int16_t uplink, uint8_t* frame, int16_t length, int k) {
  if (served(uplink) && mtModbusPort[uplink].iMode == COM_ModbusASCII_Slave)
    sendAsciiFrame(uplink, frame, length);
  else if (served(uplink) && mtModbusPort[uplink].iMode == COM_ModbusRTU_Slave)
    sendRtuFrame(uplink, frame, length);
  if (iDebugPort != 0)
    printCom(iDebugPort, "(4) Send Modbus Response from COM%d to COM%d.  Release Command-Buffer[%d][%d]\n\r", port,
             uplink, port, k);
}

void replyToEthernet(int16_t port, const ModbusPortInfo& info, int k, const uint8_t* frame, int16_t length) {
  if (info.iSocket[k] >= 0)
    TalmSendSocket(info.iSocket[k], reinterpret_cast<const char*>(frame - kHeader), length + kHeader);
  if (iDebugPort != 0)
    printCom(iDebugPort, "(4) Send Modbus Response from COM%d to Ethernet.  Release Command-Buffer[%d][%d]\n\r", port,
             port, k);
}

// After slots were freed out of turn: the port serves the next stored one.
void moveToNextStored(ModbusPortInfo& info) {
  for (int i = 0; i < kCommandBuffers; ++i) {
    int k = (info.iIndex + i) % kCommandBuffers;
    if (info.iStatus[k] != kFree) {
      info.iIndex = static_cast<int16_t>(k);
      return;
    }
  }
}

}  // namespace

void SendModbusRequest(int16_t port) {
  if (!served(port)) return;
  ModbusPortInfo& info = mtModbusPort[port];
  int k = info.iIndex;
  if (info.iStatus[k] != kStored) return;
  int16_t length = info.iLength[k];
  if (length < 2 || length > kMaxFrame - 2) {
    releaseSlot(info, k);
    return;
  }
  uint8_t* frame = info.cCommandBuffer[k] + kHeader;
  ClearCom(port);
  ToComBufn(port, reinterpret_cast<const char*>(frame), length);
  Modbus_GetCRC(frame, static_cast<uint16_t>(length));
  ToCom(port, CRCLo);
  ToCom(port, CRCHi);
  sentUnit[port] = frame[0];
  sentFunction[port] = frame[1] & 0x7F;
  T_StopWatchStart(&info.swResponse);
  info.iStatus[k] = kSent;
  if (iDebugPort != 0)
    printCom(iDebugPort, "(2) Send Modbus Request to COM%d.  Use Command-Buffer[%d][%d]\n\r", port, port, k);
}

void CheckResponseTimeout(int16_t port) {
  if (!served(port)) return;
  ModbusPortInfo& info = mtModbusPort[port];
  int k = info.iIndex;
  if (info.iStatus[k] != kSent) return;
  if (T_StopWatchGetTime(&info.swResponse) <= static_cast<uint32_t>(info.iTimeout)) return;
  if (iDebugPort != 0)
    printCom(iDebugPort, "(2~3)Check response from COM%d timeout(%dms)!  Release Command-Buffer[%d][%d]\n\r", port,
             info.iTimeout, port, k);
  ++lTimeoutError;
  releaseSlot(info, k);
}

int16_t CheckModbusResponse(int16_t port) {
  if (!served(port)) return 0;
  ModbusPortInfo& info = mtModbusPort[port];
  int k = info.iIndex;
  if (info.iStatus[k] != kSent) return 0;
  info.iLength[k] = kHeader;
  if (!IsCom(port)) return 0;
  if (iDebugPort != 0) printCom(iDebugPort, "(3) Check Modbus response from COM%d\n\r    ", port);
  int len = collectReply(port, replyBuffer[port]);
  if (len < 0) {
    trace("\n\r    Get Modbus response length>260 error!\n\r");
    releaseSlot(info, k);
  } else if (len < kMinReply) {
    trace("\n\r    Get Modbus response length<10 error!\n\r");
    releaseSlot(info, k);
  } else {
    acceptReply(port, info, k, len);
  }
  return 0;
}

void SendModbusResponse(int16_t port) {
  if (!served(port)) return;
  ModbusPortInfo& info = mtModbusPort[port];
  int k = info.iIndex;
  if (info.iStatus[k] != kChecked) return;
  uint8_t* frame = (longReply[port] ? replyBuffer[port] : info.cCommandBuffer[k]) + kHeader;
  int16_t room = static_cast<int16_t>((longReply[port] ? kReplyBufferSize : kCommandBufferSize) - kHeader - 2);
  int16_t length = info.iLength[k];
  Modbus_Response_Event(reinterpret_cast<char*>(frame), &length);
  if (length < 0 || length > room) length = 0;
  frame[-2] = static_cast<uint8_t>(length >> 8);
  frame[-1] = static_cast<uint8_t>(length);
  if (info.iUpLinkPort[k] == kTcpUplink)
    replyToEthernet(port, info, k, frame, length);
  else
    replyToSerial(port, info.iUpLinkPort[k], frame, length, k);
  releaseSlot(info, k);
}

void ReleaseModbusSocket(int16_t socket) {
  for (int16_t p = 1; p <= kModbusPorts; ++p) {
    ModbusPortInfo& info = mtModbusPort[p];
    if (info.iMode != COM_ModbusRTU_Gateway) continue;
    for (int k = 0; k < kCommandBuffers; ++k) {
      if (info.iUpLinkPort[k] != kTcpUplink || info.iSocket[k] != socket) continue;
      if (info.iStatus[k] == kStored) info.iStatus[k] = kFree;
      info.iSocket[k] = -1;  // a reply on its way is taken from the line and dropped
    }
    if (info.iStatus[info.iIndex] == kFree) moveToNextStored(info);
  }
}
