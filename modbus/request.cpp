// The Modbus request processor: answers the module's own unit id and the
// private function codes 0x13 and 0x6B from the memory tables, and hands
// requests for other unit ids to a gateway port's command buffer.
#include <cstring>

#include "board/lib.h"
#include "modbus/modbus.h"

// Answers Modbus requests that arrive as Modbus/TCP reads or as one serial frame behind a 6-byte
// header; iEnableUpLinkPort chooses the path. TCP reads are cut into whole frames by their length
// field, with an unfinished tail kept per socket. A whole frame goes through processFrame, which
// either builds a reply on the spot or copies the request into a gateway port's command buffer.
// Replies gather in WriteUartChar until they are sent, and new line settings are applied after
// that. The request fields and the reply buffer are globals, so calls must not overlap.
CmdPacket ModbusRTURequest;
uint8_t WriteUartChar[1500];
int16_t iModbusRequest_Fun, iModbusRequest_Addr, iModbusRequest_IOCount;

namespace {

constexpr int kHeader = 6;
constexpr int kMaxMbapLength = 254;  // unit id and a PDU of at most 253 bytes
constexpr int kMaxTcpFrame = kHeader + kMaxMbapLength;
constexpr int kCopiedRequestBytes = 30;
constexpr int16_t kTcpUplink = 502;
constexpr uint8_t kFnDeviceCheck = 0x13;
constexpr uint8_t kFnConfig = 0x6B;

enum Exception : uint8_t { kIllegalFunction = 1, kIllegalAddress = 2, kIllegalValue = 3, kConfigError = 4 };

// A request split over reads waits here, per socket, until its MBAP length
// has arrived.
constexpr int kStreamSockets = 64;
// used counts the bytes held so far, 0 when nothing is pending; buf has room for the longest
// accepted frame, 6 + 254 = 260 bytes.
struct Stream {
  int16_t used;
  uint8_t buf[kMaxTcpFrame];
};
Stream streams[kStreamSockets];

// What one call of the processor has to remember between frames.
struct Call {
  int16_t uplink;
  int16_t uplinkMode;
  int16_t socket;
  int replyPos;
  // Function code as it stands in the last reply, so an exception carries bit 7 here and
  // traceTables prints no table for it.
  int16_t lastFun;
  int16_t lastAddr;
  uint16_t reprogramPorts;  // bit p: port p has new line settings to program
};

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool isPrivate(uint8_t fn) { return fn == kFnDeviceCheck || fn == kFnConfig; }

// The unit id in rep[0] is already there, copied from the request by processFrame. A refused
// function 3 gives 0x83 plus the exception code, 3 bytes counted from the unit id.
int16_t exceptionReply(uint8_t* rep, uint8_t fn, Exception code) {
  rep[1] = static_cast<uint8_t>(fn + 0x80);
  rep[2] = code;
  return 3;
}

// start is the request's 16-bit address as sent (0xFFFF is the top, not -1).
bool outside(int16_t bound, uint16_t start, uint32_t count) { return start + count > static_cast<uint32_t>(bound); }

// --- bits and registers ------------------------------------------------------

int16_t readBits(const uint8_t* table, int16_t bound, const uint8_t* req, int16_t len, uint8_t* rep) {
  uint16_t start = iModbusRequest_Addr, count = iModbusRequest_IOCount;
  // A read request is exactly 6 bytes from the unit id: id, code, two address bytes, two count
  // bytes. 2000 bits make 250 data bytes, the amount kLargestReply allows for.
  if (len != 6 || count > 2000) return exceptionReply(rep, req[1], kIllegalValue);
  // The sum is formed in 32 bits and cannot wrap: with a bound of 100, start 97 and count 3 give
  // 100 and pass, start 98 gives 101 and is refused.
  if (outside(bound, start, count)) return exceptionReply(rep, req[1], kIllegalAddress);
  int bytes = (count + 7) / 8;
  rep[2] = static_cast<uint8_t>(bytes);
  // Needed because the loop only sets bits and older bytes still lie here. Ten entries fill two
  // bytes, and the top six bits of the second stay 0.
  std::memset(rep + 3, 0, bytes);
  for (int i = 0; i < count; ++i)
    if (table[start + i] != 0) rep[3 + i / 8] |= static_cast<uint8_t>(1 << (i % 8));
  return static_cast<int16_t>(3 + bytes);
}

int16_t readRegisters(const int16_t* table, int16_t bound, const uint8_t* req, int16_t len, uint8_t* rep) {
  uint16_t start = iModbusRequest_Addr, count = iModbusRequest_IOCount;
  if (len != 6 || count > 125) return exceptionReply(rep, req[1], kIllegalValue);
  if (outside(bound, start, count)) return exceptionReply(rep, req[1], kIllegalAddress);
  rep[2] = static_cast<uint8_t>(2 * count);
  for (int i = 0; i < count; ++i) putBe16(rep + 3 + 2 * i, static_cast<uint16_t>(table[start + i]));
  return static_cast<int16_t>(3 + 2 * count);
}

int16_t writeCoil(const uint8_t* req, int16_t len, uint8_t* rep) {
  uint16_t start = iModbusRequest_Addr;
  if (len != 6) return exceptionReply(rep, req[1], kIllegalValue);
  if (outside(gMemory_Size_DO, start, 1)) return exceptionReply(rep, req[1], kIllegalAddress);
  // The first value byte alone decides: FF 00 stores 1, 00 00 stores 0. The reply is the request's
  // own first 6 bytes, already in rep.
  iMemory_MB_DO[start] = req[4] != 0 ? 1 : 0;
  return 6;
}

int16_t writeRegister(const uint8_t* req, int16_t len, uint8_t* rep) {
  uint16_t start = iModbusRequest_Addr;
  if (len != 6) return exceptionReply(rep, req[1], kIllegalValue);
  if (outside(gMemory_Size_AO, start, 1)) return exceptionReply(rep, req[1], kIllegalAddress);
  iMemory_MB_AO[start] = static_cast<int16_t>(be16(req + 4));
  return 6;
}

int16_t writeCoils(const uint8_t* req, int16_t len, uint8_t* rep) {
  uint16_t start = iModbusRequest_Addr, count = iModbusRequest_IOCount;
  int bytes = (count + 7) / 8;
  // The length test comes first so that req[6] is inside the frame. Count, byte count and length
  // must agree: 10 coils need a byte count of 2 and a length of 9. A refused request leaves the
  // table as it was, because storing starts after both tests.
  if (len < 7 || count > 1968 || req[6] != bytes || len != 7 + bytes) return exceptionReply(rep, req[1], kIllegalValue);
  if (outside(gMemory_Size_DO, start, count)) return exceptionReply(rep, req[1], kIllegalAddress);
  // Coil i sits in bit i % 8 of data byte i / 8, so coil 9 is bit 1 of req[8].
  for (int i = 0; i < count; ++i) iMemory_MB_DO[start + i] = (req[7 + i / 8] >> (i % 8)) & 1;
  return 6;
}

int16_t writeRegisters(const uint8_t* req, int16_t len, uint8_t* rep) {
  uint16_t start = iModbusRequest_Addr, count = iModbusRequest_IOCount;
  if (len < 7 || count > 123 || req[6] != 2 * count || len != 7 + 2 * count)
    return exceptionReply(rep, req[1], kIllegalValue);
  if (outside(gMemory_Size_AO, start, count)) return exceptionReply(rep, req[1], kIllegalAddress);
  for (int i = 0; i < count; ++i) iMemory_MB_AO[start + i] = static_cast<int16_t>(be16(req + 7 + 2 * i));
  return 6;
}

// --- private function codes -------------------------------------------------

// "May 26 2011" -> year - 2000, month, day.
void parseDate(const char* text, uint8_t* out) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  int month = 0;
  for (int m = 0; m < 12 && month == 0; ++m) {
    bool same = true;
    for (int i = 0; i < 3; ++i) same = same && (text[i] | 0x20) == kMonths[m][i];
    if (same) month = m + 1;
  }
  int day = 0, year = 0;
  // Runs of spaces are skipped, so a day padded to two columns, as in "May  6 2011", parses as
  // well. The date "May 26 2011" yields 11, 5 and 26.
  const char* p = text + 3;
  while (*p == ' ') ++p;
  while (*p >= '0' && *p <= '9') day = day * 10 + (*p++ - '0');
  while (*p == ' ') ++p;
  while (*p >= '0' && *p <= '9') year = year * 10 + (*p++ - '0');
  out[0] = static_cast<uint8_t>(year - 2000);
  out[1] = static_cast<uint8_t>(month);
  out[2] = static_cast<uint8_t>(day);
}

int16_t configVersion(const uint8_t* req, uint8_t* rep) {
  // rep[2] and rep[3] keep the subcode and selector copied from the request; three version bytes
  // and three date bytes follow.
  uint8_t* info = rep + 4;
  if (req[3] == 0) {
    info[0] = MBus_Lib_Major;
    info[1] = MBus_Lib_Minor;
    info[2] = MBus_Lib_Reversion;
    parseDate(MBTCP_Lib_Date, info + 3);
  } else if (req[3] == 2) {
    uint16_t v = GetTcpipLibVer();
    info[0] = (v >> 8) & 0x0F;
    info[1] = (v >> 4) & 0x0F;
    info[2] = v & 0x0F;
    char date[16] = {};
    GetTcpipLibDate(date);
    parseDate(date, info + 3);
  } else {
    std::memset(info, 0xFF, 6);
  }
  return 10;
}

int16_t configReport(uint8_t* rep) {
  // Private codes are answered whatever unit id they were sent to, so the module's own id replaces
  // the copied one.
  rep[0] = static_cast<uint8_t>(iModbusNetID);
  rep[3] = static_cast<uint8_t>(iTotalCOMPort);
  rep[4] = 0;
  rep[5] = static_cast<uint8_t>(iModbusNetID);
  rep[6] = static_cast<uint8_t>(iStationPerCOMPort);
  rep[7] = static_cast<uint8_t>(iDebugPort);
  rep[8] = 1;
  return 9;
}

int16_t configIdentity(const uint8_t* req, uint8_t* rep) {
  int16_t netId = req[4], stations = req[5];
  // A new id counts from the next frame on, even within the same read. rep already echoes the
  // requested values; a failed write puts FF over the value concerned.
  if (Write_NetID(netId) == 0)
    iModbusNetID = netId;
  else
    rep[4] = 0xFF;
  if (Set_StationPerCOMPort(stations) != 0) rep[5] = 0xFF;
  return 7;
}

int16_t configReadPort(const uint8_t* req, uint8_t* rep) {
  int16_t port = req[3];
  const ComSetting& cs = ComData[port - 1];
  // Low byte first: 9600 is 0x2580 and goes out as 80 25 00 00. The time-out below uses the same
  // order, unlike the registers of the standard functions.
  for (int i = 0; i < 4; ++i) rep[4 + i] = static_cast<uint8_t>(cs.baud >> (8 * i));
  rep[8] = cs.data_bits;
  rep[9] = cs.parity;
  rep[10] = cs.stop_bits;
  rep[11] = static_cast<uint8_t>(mtModbusPort[port].iMode);
  rep[12] = static_cast<uint8_t>(mtModbusPort[port].iTimeout);
  rep[13] = static_cast<uint8_t>(mtModbusPort[port].iTimeout >> 8);
  return 14;
}

// The line settings that the port's driver accepts.
bool lineSettingsValid(int16_t port, uint32_t baud, int databits, int parity, int stopbits) {
  bool onChip = port <= 2;
  uint32_t minBaud = onChip ? 2 : 16, maxBaud = onChip ? 115200 : 921600;
  bool dataOk = onChip ? (databits == 7 || databits == 8) : (databits >= 5 && databits <= 8);
  return baud >= minBaud && baud <= maxBaud && dataOk && parity >= 0 && parity <= 4 && (stopbits == 1 || stopbits == 2);
}

int16_t configWritePort(const uint8_t* req, uint8_t* rep, Call& call) {
  int16_t port = req[3];
  // Low byte first, as configReadPort sends it. The top byte is widened to unsigned before the
  // shift, because a value of 0x80 or more would not fit a signed int.
  uint32_t baud = req[4] | (req[5] << 8) | (req[6] << 16) | (static_cast<uint32_t>(req[7]) << 24);
  if (!lineSettingsValid(port, baud, req[8], req[9], req[10])) return exceptionReply(rep, req[1], kIllegalValue);
  ComSetting& cs = ComData[port - 1];
  cs.baud = baud;
  cs.data_bits = req[8];
  cs.parity = req[9];
  cs.stop_bits = req[10];
  TalmSaveComData(port - 1);
  if (Set_COMEnableMode(port, static_cast<int8_t>(req[11])) != 0) rep[11] = 0xFF;
  if (Set_ModbusTimeout(port, static_cast<int16_t>(le16(req + 12))) != 0) rep[12] = rep[13] = 0xFF;
  // Only a port that the server opened is reprogrammed, after the reply.
  if (port <= iTotalCOMPort) call.reprogramPorts |= static_cast<uint16_t>(1u << port);
  return 14;
}

int16_t configFunction(const uint8_t* req, int16_t total, uint8_t* rep, Call& call) {
  // Exact frame lengths by subcode, header included: subcode 3 is 6 + 4 = 10 bytes, subcode 4 is 6
  // + 14 = 20. A frame too short to hold a subcode gets 0xFF and is rejected before it can index
  // this table.
  static const int16_t kLengths[] = {10, 9, 13, 10, 20};
  uint8_t sub = total >= kHeader + 3 ? req[2] : 0xFF;
  if (sub > 4 || total != kLengths[sub]) return exceptionReply(rep, kFnConfig, kConfigError);
  if (sub >= 3 && (req[3] < 1 || req[3] > kModbusPorts)) return exceptionReply(rep, kFnConfig, kConfigError);
  switch (sub) {
    case 0:
      return configVersion(req, rep);
    case 1:
      return configReport(rep);
    case 2:
      return configIdentity(req, rep);
    case 3:
      return configReadPort(req, rep);
    default:
      return configWritePort(req, rep, call);
  }
}

// The device check: three answer bytes that follow from the challenge.
int16_t deviceCheck(const uint8_t* req, int16_t len, uint8_t* rep) {
  if (len != 4) return exceptionReply(rep, kFnDeviceCheck, kIllegalValue);
  uint8_t a = req[2], b = req[3];
  rep[2] = 3;
  rep[3] = static_cast<uint8_t>(a ^ b ^ 0x52);
  rep[4] = static_cast<uint8_t>(a + 0x4B);
  rep[5] = static_cast<uint8_t>(b * 3 + 0x17);
  return 6;
}

// req and rep point to the unit id; len counts from it. Returns the reply
// frame's length from the unit id.
int16_t answerLocally(const uint8_t* req, int16_t len, uint8_t* rep, Call& call) {
  uint8_t fn = req[1];
  switch (fn) {
    case 1:
      return readBits(iMemory_MB_DO, gMemory_Size_DO, req, len, rep);
    case 2:
      return readBits(iMemory_MB_DI, gMemory_Size_DI, req, len, rep);
    case 3:
      return readRegisters(iMemory_MB_AO, gMemory_Size_AO, req, len, rep);
    case 4:
      return readRegisters(iMemory_MB_AI, gMemory_Size_AI, req, len, rep);
    case 5:
      return writeCoil(req, len, rep);
    case 6:
      return writeRegister(req, len, rep);
    case 15:
      return writeCoils(req, len, rep);
    case 16:
      return writeRegisters(req, len, rep);
    case kFnDeviceCheck:
      return deviceCheck(req, len, rep);
    case kFnConfig:
      return configFunction(req, static_cast<int16_t>(len + kHeader), rep, call);
    default:
      return exceptionReply(rep, fn, kIllegalFunction);
  }
}

// --- forwarding ---------------------------------------------------------------

int16_t gatewayPortFor(uint8_t unit) {
  // Gateway ports share out the unit ids in blocks of iStationPerCOMPort, in port order. With 32
  // stations and gateways on ports 2 and 4, ids up to 32 go to port 2, 33 to 64 to port 4, and 65
  // finds no port.
  int sum = 0;
  for (int16_t p = 1; p <= iTotalCOMPort; ++p) {
    if (mtModbusPort[p].iMode != COM_ModbusRTU_Gateway) continue;
    sum += iStationPerCOMPort;
    if (unit <= sum) return p;
  }
  return 0;
}

void traceForward(const Call& call, int16_t target, int slot) {
  if (iDebugPort == 0) return;
  if (slot < 0 && call.uplink == kTcpUplink)
    printCom(iDebugPort, "(1) Pass Modbus request from Ethernet to COM%d. No free Command-Buffer.\n\r", target);
  else if (slot < 0)
    printCom(iDebugPort, "(1) Pass Modbus request from COM%d to COM%d. No free Command-Buffer.\n\r", call.uplink,
             target);
  else if (call.uplink == kTcpUplink)
    printCom(iDebugPort, "(1) Pass Modbus request from Ethernet to COM%d.  Use Command-Buffer[%d][%d]\n\r", target,
             target, slot);
  else
    printCom(iDebugPort, "(1) Pass Modbus request from COM%d to COM%d.  Use Command-Buffer[%d][%d]\n\r", call.uplink,
             target, target, slot);
}

void forward(const uint8_t* frame, int16_t total, const Call& call) {
  int16_t target = gatewayPortFor(frame[kHeader]);
  // The request is dropped without a reply in these cases. A TCP frame can be up to 260 bytes,
  // more than the 256 of a command buffer, so the size test protects the copy below.
  if (target == 0 || total > kCommandBufferSize) return;
  ModbusPortInfo& info = mtModbusPort[target];
  int slot = -1;
  for (int i = 0; i < kCommandBuffers && slot < 0; ++i) {
    // The search starts at iIndex and wraps: with iIndex 2 it tries 2, 3, 0, 1.
    int k = (info.iIndex + i) % kCommandBuffers;
    if (info.iStatus[k] == 0) slot = k;
  }
  traceForward(call, target, slot);
  if (slot < 0) return;
  info.iUpLinkPort[slot] = call.uplink;
  info.iSocket[slot] = call.socket;
  // The length leaves the header out although the buffer holds it, so the frame proper starts at
  // byte 6.
  info.iLength[slot] = static_cast<int16_t>(total - kHeader);
  std::memcpy(info.cCommandBuffer[slot], frame, total);
  // Set last, once the slot is filled; a nonzero status keeps later searches away from it.
  info.iStatus[slot] = 1;
}

// --- one frame ------------------------------------------------------------------

void takeRequestFields(const uint8_t* frame, int16_t total) {
  uint8_t fn = frame[kHeader + 1];
  if (isPrivate(fn)) return;
  iModbusRequest_Fun = fn;
  // Fields that a short frame does not reach become 0; the table handlers still refuse such a
  // frame by its length.
  iModbusRequest_Addr = total >= kHeader + 4 ? static_cast<int16_t>(be16(frame + kHeader + 2)) : 0;
  iModbusRequest_IOCount = total >= kHeader + 6 ? static_cast<int16_t>(be16(frame + kHeader + 4)) : 0;
  // In a single write the two bytes after the address are the value, not a count.
  if (fn == 5 || fn == 6) iModbusRequest_IOCount = 1;
}

// frame: the header and the frame from the unit id, total bytes in all.
void processFrame(uint8_t* frame, int16_t total, Call& call) {
  if (total < kHeader + 2) return;
  uint8_t* reply = WriteUartChar + call.replyPos;
  // The copy seeds the reply with the header, unit id and echo fields. It is made before the hook
  // runs, so changes made there do not show up in it. A forwarded request leaves replyPos alone,
  // and the next reply overwrites the copy.
  std::memcpy(reply, frame, total < kCopiedRequestBytes ? total : kCopiedRequestBytes);
  takeRequestFields(frame, total);
  int16_t hookLength = total;
  Modbus_Request_Event(reinterpret_cast<char*>(frame), &hookLength);
  // Read after the hook, so a unit id or function code changed there decides the route, while
  // address and count come from the frame as received.
  uint8_t unit = frame[kHeader], fn = frame[kHeader + 1];
  if (unit != static_cast<uint8_t>(iModbusNetID) && !isPrivate(fn)) {
    forward(frame, total, call);
    return;
  }
  int16_t length = answerLocally(frame + kHeader, static_cast<int16_t>(total - kHeader), reply + kHeader, call);
  putBe16(reply + 4, static_cast<uint16_t>(length));
  call.replyPos += kHeader + length;
  call.lastFun = reply[kHeader + 1];
  call.lastAddr = iModbusRequest_Addr;
}

// --- replies ----------------------------------------------------------------------

void traceBytes(const uint8_t* p, int n) {
  for (int i = 0; i < n; ++i) printCom(iDebugPort, "[%02X] ", p[i]);
}

void traceBits(const char* name, const uint8_t* table, int16_t bound, int16_t start) {
  printCom(iDebugPort, "\n\r%s[%02XH]...==> ", name, static_cast<uint16_t>(start));
  for (int i = 0; i < 10 && table != nullptr && static_cast<uint16_t>(start) + i < bound; ++i)
    printCom(iDebugPort, "%01X ", table[static_cast<uint16_t>(start) + i] != 0 ? 1 : 0);
}

void traceRegisters(const char* name, const int16_t* table, int16_t bound, int16_t start) {
  printCom(iDebugPort, "\n\r%s[%02XH]...==> ", name, static_cast<uint16_t>(start));
  for (int i = 0; i < 10 && table != nullptr && static_cast<uint16_t>(start) + i < bound; ++i)
    printCom(iDebugPort, "%04XH ", static_cast<uint16_t>(table[static_cast<uint16_t>(start) + i]));
}

void traceTables(const Call& call) {
  switch (call.lastFun) {
    case 2:
      traceBits("DI", iMemory_MB_DI, gMemory_Size_DI, call.lastAddr);
      break;
    case 1:
    case 5:
    case 15:
      traceBits("DO", iMemory_MB_DO, gMemory_Size_DO, call.lastAddr);
      break;
    case 4:
      traceRegisters("AI", iMemory_MB_AI, gMemory_Size_AI, call.lastAddr);
      break;
    case 3:
    case 6:
    case 16:
      traceRegisters("AO", iMemory_MB_AO, gMemory_Size_AO, call.lastAddr);
      break;
    default:
      break;
  }
}

void sendTcpReply(Call& call) {
  if (call.replyPos == 0) return;
  int16_t total = static_cast<int16_t>(call.replyPos);
  Modbus_Response_Event(reinterpret_cast<char*>(WriteUartChar), &total);
  if (total < 0 || total > static_cast<int16_t>(sizeof WriteUartChar)) total = 0;
  // A partial send continues where it stopped. Results of 0, -15 and -12 are tried again, up to 8
  // calls in all, and another negative result ends the attempt; the watchdog is refreshed in
  // between.
  for (int sent = 0, tries = 0; sent < total && tries < 8; ++tries) {
    int r = TalmSendSocket(call.socket, reinterpret_cast<const char*>(WriteUartChar) + sent, total - sent);
    if (r > 0) sent += r;
    if (r < 0 && r != -15 && r != -12) break;
    RefreshWDT();
  }
  if (iDebugPort != 0) {
    printCom(iDebugPort, "Response to Ethernet\n\r    ");
    traceBytes(WriteUartChar, total);
    traceTables(call);
  }
  call.replyPos = 0;
}

void sendSerialReply(Call& call) {
  if (call.replyPos == 0) return;
  // A serial reply goes out without the 6-byte header, which is there so that both paths can share
  // processFrame.
  uint8_t* frame = WriteUartChar + kHeader;
  int16_t length = static_cast<int16_t>(call.replyPos - kHeader);
  Modbus_Response_Event(reinterpret_cast<char*>(frame), &length);
  // Leaves two bytes free at the end of the buffer, since the senders append their check in place:
  // at most 1500 - 6 - 2 = 1492 bytes.
  if (length < 0 || length > static_cast<int16_t>(sizeof WriteUartChar) - kHeader - 2) length = 0;
  if (call.uplinkMode == COM_ModbusASCII_Slave)
    SendModbusAsciiFrame(call.uplink, frame, length);
  else if (call.uplinkMode == COM_ModbusRTU_Slave)
    SendModbusRtuFrame(call.uplink, frame, length);
  // The reply has to leave at the old line settings before TalmCmdModbus applies new ones.
  WaitTransmitOver(call.uplink);
  if (iDebugPort != 0) {
    printCom(iDebugPort, "Response to COM%d\n\r    ", call.uplink);
    traceBytes(frame, length);
    traceTables(call);
  }
  call.replyPos = 0;
}

// Room for the largest reply: header, unit id, function code, byte count and
// 250 data bytes.
constexpr int kLargestReply = kHeader + 3 + 250;

// --- the Modbus/TCP byte stream ---------------------------------------------------

bool mbapLengthValid(int length) { return length >= 2 && length <= kMaxMbapLength; }

void handleTcpFrame(uint8_t* frame, int16_t total, Call& call) {
  // Flushes early when the largest reply, 259 bytes, might not fit any more, that is once replyPos
  // passes 1241.
  if (call.replyPos + kLargestReply > static_cast<int>(sizeof WriteUartChar)) sendTcpReply(call);
  processFrame(frame, total, call);
}

// Completes the socket's pending frame from the read; returns the bytes taken,
// or -1 when the stream cannot be framed.
int completePending(Stream& st, const uint8_t* data, int count, Call& call) {
  // Example: 4 bytes of a 12-byte request are held and 8 more arrive. Two complete the header,
  // which gives length 6, so 6 are still needed; the frame is handled and 8 is returned.
  int taken = 0;
  while (st.used < kHeader && taken < count) st.buf[st.used++] = data[taken++];
  if (st.used < kHeader) return taken;
  int length = be16(st.buf + 4);
  if (!mbapLengthValid(length)) return -1;
  int need = kHeader + length - st.used;
  int part = need < count - taken ? need : count - taken;
  std::memcpy(st.buf + st.used, data + taken, part);
  st.used = static_cast<int16_t>(st.used + part);
  taken += part;
  if (st.used == kHeader + length) {
    st.used = 0;
    handleTcpFrame(st.buf, static_cast<int16_t>(kHeader + length), call);
  }
  return taken;
}

void processTcpRead(uint8_t* data, int count, Call& call) {
  // A socket number outside the table has no place to keep a partial frame: whole frames are still
  // served, an unfinished tail is lost.
  Stream* st = call.socket >= 0 && call.socket < kStreamSockets ? &streams[call.socket] : nullptr;
  int offset = 0;
  if (st != nullptr && st->used > 0) {
    offset = completePending(*st, data, count, call);
    if (offset < 0) {
      st->used = 0;
      return;
    }
  }
  while (offset < count) {
    int rest = count - offset;
    // With an impossible length the next frame border cannot be found, so the rest of the read is
    // given up.
    if (rest >= kHeader && !mbapLengthValid(be16(data + offset + 4))) return;
    if (rest >= kHeader && rest >= kHeader + be16(data + offset + 4)) {
      int total = kHeader + be16(data + offset + 4);
      handleTcpFrame(data + offset, static_cast<int16_t>(total), call);
      offset += total;
      continue;
    }
    if (st != nullptr) {
      // Fits in buf, as rest is below 6 or shorter than a frame whose length passed the check. No
      // pending bytes are lost, since completePending has either finished its frame or used up the
      // read.
      std::memcpy(st->buf, data + offset, rest);
      st->used = static_cast<int16_t>(rest);
    }
    return;
  }
}

void traceTcpRequest(const uint8_t* data, int count) {
  if (iDebugPort == 0) return;
  printCom(iDebugPort, "\n\r(0) Check modbus request from Ethernet\n\r    ");
  traceBytes(data, count);
  printCom(iDebugPort, "\n\r");
}

void reprogramPorts(uint16_t ports) {
  for (int16_t port = 1; port <= kModbusPorts; ++port) {
    if (!(ports & (1u << port))) continue;
    const ComSetting& cs = ComData[port - 1];
    SetBaudrate(port, cs.baud);
    SetDataFormat(port, cs.data_bits, cs.parity, cs.stop_bits);
  }
}

}  // namespace

int TalmCmdModbus(CmdPacket* p) {
  Call call{};
  // Taken once here and put back to 502 at the end, so a serial caller must set iEnableUpLinkPort
  // anew for each frame.
  call.uplink = iEnableUpLinkPort;
  call.socket = p->socket;
  call.lastFun = -1;
  uint8_t* data = reinterpret_cast<uint8_t*>(p->data);
  int count = p->length;
  if (data != nullptr && count > 0) {
    if (call.uplink == kTcpUplink) {
      traceTcpRequest(data, count);
      processTcpRead(data, count, call);
      sendTcpReply(call);
    } else if (call.uplink >= 1 && call.uplink <= kModbusPorts) {
      // Remembered before processing, so the reply keeps the request's framing even if that
      // request changes the port's mode.
      call.uplinkMode = mtModbusPort[call.uplink].iMode;
      int total = count < kCommandBufferSize ? count : kCommandBufferSize;
      processFrame(data, static_cast<int16_t>(total), call);
      sendSerialReply(call);
    }
  }
  reprogramPorts(call.reprogramPorts);
  iEnableUpLinkPort = kTcpUplink;
  return 1;
}

void Port502Start(int socket) {
  // Socket numbers can be reused, and bytes left by the old connection would otherwise be put in
  // front of the new one's first request.
  if (socket >= 0 && socket < kStreamSockets) streams[socket].used = 0;
  ReleaseModbusSocket(static_cast<int16_t>(socket));
}
