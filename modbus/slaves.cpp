// Serial Modbus slaves: a request received on a port in RTU or ASCII slave
// mode is collected into the port's command buffer 0 and handed to the
// request processor, which answers it or forwards it to a gateway port.
#include "board/console.h"
#include "board/lib.h"
#include "modbus/modbus.h"

namespace {

constexpr int kHeader = 6;
constexpr int kMaxRtuBytes = 243;
constexpr int kAsciiBufferSize = 532;
constexpr int kMaxAsciiChars = 501;
constexpr uint8_t kFnDeviceCheck = 0x13;
constexpr uint8_t kFnConfig = 0x6B;

char asciiText[kAsciiBufferSize];

bool idleSlave(int16_t port) {
  return port >= 1 && port <= kModbusPorts && mtModbusPort[port].iStatus[0] == 0 && IsCom(port);
}

// Frame length with CRC of a configuration request, by its sub-function.
int configFrameLength(uint8_t sub) {
  static const int kLengths[] = {6, 5, 9, 6, 16};
  return sub < sizeof kLengths / sizeof kLengths[0] ? kLengths[sub] : -1;
}

// Whether n bytes (CRC included) make a whole frame for their function code.
bool rtuLengthFits(const uint8_t* frame, int n) {
  if (IsModbusException(frame[1])) return n == 5;
  switch (frame[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
      return n == 8 || n == frame[2] + 5;
    case 5:
    case 6:
      return n == 8;
    case 15:
    case 16:
      return n == 8 || (n >= 7 && n == frame[6] + 9);
    case kFnDeviceCheck:
      return n == 6;
    case kFnConfig:
      return n >= 3 && n == configFrameLength(frame[2]);
    default:
      return false;
  }
}

bool rtuComplete(const uint8_t* frame, int n) {
  if (n < 5) return false;
  Modbus_GetCRC(frame, static_cast<uint16_t>(n - 2));
  return frame[n - 2] == CRCLo && frame[n - 1] == CRCHi && rtuLengthFits(frame, n);
}

void traceBytes(const uint8_t* p, int n) {
  for (int i = 0; i < n; ++i) printCom(iDebugPort, "[%02X] ", p[i]);
  printCom(iDebugPort, "\n\r");
}

void traceAccepted(int16_t port, const char* kind, const char* check, bool forUs, const uint8_t* p, int n) {
  if (iDebugPort == 0) return;
  if (forUs)
    printCom(iDebugPort, "\n\r(0) Check Modbus/%s Request from COM%d    %s ok. For #%d\n\r    ", kind, port, check,
             iModbusNetID);
  else
    printCom(iDebugPort, "\n\r(0) Check Modbus/%s Request from COM%d    %s ok.  But not for #%d\n\r    ", kind, port,
             check, iModbusNetID);
  traceBytes(p, n);
}

void traceRejected(int16_t port, const char* kind, const char* what, const uint8_t* p, int n) {
  if (iDebugPort == 0) return;
  printCom(iDebugPort, "\n\r(0) Check Modbus/%s Request from COM%d [%s]\n\r", kind, port, what);
  if (p != nullptr) traceBytes(p, n);
}

// Hands the frame of `length` bytes (without check) in slot 0 to the
// processor; `traced` bytes of it are traced.
void handOn(int16_t port, const char* kind, const char* check, int frameLength, int traced) {
  uint8_t* slot = mtModbusPort[port].cCommandBuffer[0];
  int16_t length = static_cast<int16_t>(frameLength);
  bool forUs = slot[kHeader] == static_cast<uint8_t>(iModbusNetID);
  if (forUs) traceAccepted(port, kind, check, true, slot + kHeader, traced);
  ModbusRTURequest.socket = 0;
  ModbusRTURequest.data = reinterpret_cast<char*>(slot);
  ModbusRTURequest.length = static_cast<int16_t>(length + kHeader);
  iEnableUpLinkPort = port;
  TalmCmdModbus(&ModbusRTURequest);
  mtModbusPort[port].iStatus[0] = 0;
  if (!forUs) traceAccepted(port, kind, check, false, slot + kHeader, traced);
}

void reject(int16_t port, const char* kind, const char* what, const uint8_t* p, int n, uint32_t& counter) {
  mtModbusPort[port].iStatus[0] = 0;
  ++counter;
  ClearCom(port);
  traceRejected(port, kind, what, p, n);
}

// Collects ASCII characters until CR LF with a matching LRC, or until no
// character came for twice the port's gap; returns the characters stored.
int collectAscii(int16_t port, bool* complete) {
  int n = 0;
  uint32_t window = 2u * static_cast<uint32_t>(iModbusRTU_Blank[port]);
  StopWatch sw;
  T_StopWatchStart(&sw);
  *complete = false;
  while (!*complete && T_StopWatchGetTime(&sw) <= window) {
    while (!*complete && n < kMaxAsciiChars && IsCom(port)) {
      asciiText[n++] = static_cast<char>(ReadCom(port));
      T_StopWatchStart(&sw);
      if (n >= 2 && asciiText[n - 2] == '\r' && asciiText[n - 1] == '\n') *complete = true;
    }
    RefreshWDT();
  }
  return n;
}

// Converts the hexadecimal pairs after the first character into slot 0;
// returns the bytes written (frame and LRC).
int asciiToBytes(int16_t port, int n) {
  uint8_t* out = mtModbusPort[port].cCommandBuffer[0] + kHeader;
  int bytes = (n - 1) / 2 - 1;
  for (int i = 0; i < bytes; ++i)
    out[i] = static_cast<uint8_t>(ascii_to_hex(asciiText[1 + 2 * i]) * 16 + ascii_to_hex(asciiText[2 + 2 * i]));
  return bytes < 0 ? 0 : bytes;
}

}  // namespace

void CheckModbusRTURequest(int16_t port) {
  if (!idleSlave(port)) return;
  uint8_t* frame = mtModbusPort[port].cCommandBuffer[0] + kHeader;
  int n = 0;
  bool complete = false;
  StopWatch gap;
  T_StopWatchStart(&gap);
  while (!complete && T_StopWatchGetTime(&gap) <= static_cast<uint32_t>(iModbusRTU_Blank[port])) {
    while (!complete && n < kMaxRtuBytes && IsCom(port)) {
      frame[n++] = static_cast<uint8_t>(ReadCom(port));
      T_StopWatchStart(&gap);
      complete = rtuComplete(frame, n);
    }
    RefreshWDT();
  }
  if (n < 5)
    reject(port, "RTU", "Less than 6 bytes", nullptr, 0, lTimeoutError);
  else if (complete)
    handOn(port, "RTU", "CRC", n - 2, n);
  else
    reject(port, "RTU", "CRC Error", frame, n, lCRCError);
}

void CheckModbusASCIIRequest(int16_t port) {
  if (!idleSlave(port)) return;
  bool ended = false;
  int n = collectAscii(port, &ended);
  int bytes = asciiToBytes(port, n);
  const uint8_t* frame = mtModbusPort[port].cCommandBuffer[0] + kHeader;
  if (ended && bytes >= 3 && LRC(frame, static_cast<uint16_t>(bytes - 1)) == frame[bytes - 1])
    handOn(port, "ASCII", "LRC", bytes - 1, bytes - 1);
  else if (bytes < 3)
    reject(port, "ASCII", "Less than 6 bytes", nullptr, 0, lTimeoutError);
  else
    reject(port, "ASCII", "LRC Error", frame, bytes, lCRCError);
}
