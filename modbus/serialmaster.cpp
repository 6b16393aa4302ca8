// Modbus RTU and ASCII masters on a serial port: a send call records the
// request and puts it on the line, a receive call collects the reply
// (blocking or polling) and stores what a read returned in the local table.
#include <cstring>

#include "board/console.h"
#include "board/lib.h"
#include "modbus/master.h"
#include "modbus/modbus.h"

// Runs Modbus requests as master on a serial port, in two steps. A send call notes the request in
// per-port arrays indexed 1 to 8, marks the port busy and transmits; a receive call with the same
// arguments gathers the reply, checks it against the notes and hands it to finishReply, which
// stores read data locally. A port has one request open at a time, and it stays open while receive
// returns kMasterPending. Replies are gathered in the port's gateway command buffers, RTU in slot
// 0 and ASCII across the slots.
int16_t giModbusRTU_Master_Busy[9];
uint8_t gcNetID[9];
uint8_t gcFunction[9];
int16_t giLocalMemoryBaseAddress[9];
int16_t giRemoteMemoryBaseAddress[9];
int16_t giIOCount[9];
uint32_t glBeginTimeTicks[9];

namespace {

constexpr int kRtuFrameSize = 256;
constexpr int kRtuReplyStart = 6;  // a reply is collected into slot 0 from here
// 6 + 243 = 249 stays inside the 256-byte slot. A reply can therefore carry up to 238 data bytes,
// or 119 registers; a longer one cannot complete and ends as a time-out.
constexpr int kRtuReplyMax = 243;
constexpr int16_t kSlotMasterMark = 10;
constexpr int kAsciiBlockingMax = 501;
constexpr int kAsciiPollingMax = 249;
constexpr int kAsciiMinFrame = 9;  // ":", id, code, LRC, CR LF
constexpr int kAsciiExceptionFrame = 11;
constexpr char kHex[] = "0123456789ABCDEF";

bool validPort(int16_t port) { return port >= 1 && port <= kModbusPorts; }

void record(int16_t port, uint8_t id, uint8_t function, int16_t local, int16_t remote, int16_t count) {
  giModbusRTU_Master_Busy[port] = 1;
  gcNetID[port] = id;
  gcFunction[port] = function;
  giLocalMemoryBaseAddress[port] = local;
  giRemoteMemoryBaseAddress[port] = remote;
  giIOCount[port] = count;
}

bool samePending(int16_t port, uint8_t id, uint8_t function, int16_t local, int16_t remote, int16_t count) {
  return gcNetID[port] == id && gcFunction[port] == function && giLocalMemoryBaseAddress[port] == local &&
         giRemoteMemoryBaseAddress[port] == remote && giIOCount[port] == count;
}

void clearRequest(int16_t port) {
  giModbusRTU_Master_Busy[port] = 0;
  glBeginTimeTicks[port] = GetTimeTicks();
}

// Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
// ticks.
uint32_t sinceSend(int16_t port) { return GetTimeTicks() - glBeginTimeTicks[port]; }

// 501 or 503 when the receive cannot work on the request, else 0.
int16_t checkPending(int16_t port, uint8_t id, uint8_t function, int16_t local, int16_t remote, int16_t count) {
  if (!giModbusRTU_Master_Busy[port]) return kMasterIdle;
  if (!samePending(port, id, function, local, remote, count)) return kMasterOtherRequest;
  return 0;
}

// Length with CRC of a reply by its function code; -1 never completes.
int rtuReplyLength(const uint8_t* f, int n) {
  if (IsModbusException(f[1])) return 5;
  switch (f[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
      // Id, code, byte count and two CRC bytes surround the data: two registers give a byte count
      // of 4 and 9 bytes in all.
      return n >= 3 ? f[2] + 5 : 0;
    case 5:
    case 6:
    case 15:
    case 16:
      return 8;
    default:
      return -1;
  }
}

bool rtuComplete(const uint8_t* f, int n) {
  // Runs after each received byte, so the cheap length comparison comes before the CRC.
  // Modbus_GetCRC leaves its result in the globals CRCLo and CRCHi, and the low byte is first on
  // the line.
  if (n < 5 || rtuReplyLength(f, n) != n) return false;
  Modbus_GetCRC(f, static_cast<uint16_t>(n - 2));
  return f[n - 2] == CRCLo && f[n - 1] == CRCHi;
}

// Whether a complete reply answers the pending request (bit 7 aside).
bool answersRequest(int16_t port, const uint8_t* f) {
  // The noted code is taken modulo 100, so a request noted as 103 accepts a reply with code 3 or
  // 0x83.
  return f[0] == gcNetID[port] && (f[1] & 0x7F) == gcFunction[port] % 100;
}

void traceBytes(const uint8_t* p, int n) {
  for (int i = 0; i < n; ++i) printCom(iDebugPort, "[%02X] ", p[i]);
}

// Acts on a complete reply of n bytes (from the unit id, without its check):
// the exception code, 0 with a read's data stored, or kMasterBadReply when
// its byte count or length does not fit the request.
int16_t finishReply(int16_t port, const uint8_t* f, int n) {
  int16_t local = giLocalMemoryBaseAddress[port], count = giIOCount[port];
  uint8_t function = gcFunction[port];
  // The port is freed first, so whatever the outcome below, the next send is accepted.
  clearRequest(port);
  if (f[1] & 0x80) return n >= 3 && f[2] != 0 ? f[2] : kMasterBadReply;
  int expected = MasterReadByteCount(function, count);
  if (expected < 0) return kMasterOk;
  // The byte count comes from the line, so it must match both the request and the received length
  // before anything is stored: two registers need f[2] = 4 and n = 7.
  if (n != 3 + expected || f[2] != expected || expected == 0) return kMasterBadReply;
  StoreMasterReply(function, local, count, f + 3);
  return kMasterOk;
}

void traceRtuTimeout(int16_t port) {
  if (iDebugPort != 0)
    printCom(iDebugPort, "MBRTU Master COM%d<==: Timeout(%d ms)\n\r", port, static_cast<int>(sinceSend(port)));
}

// Blocking collection: bytes as they come until a complete answer or the
// time-out; foreign frames are dropped.
int rtuCollectBlocking(int16_t port, uint8_t* f, uint32_t timeout) {
  // This clock starts with the receive call, not with the end of the send.
  StopWatch sw;
  T_StopWatchStart(&sw);
  int n = 0;
  for (;;) {
    RefreshWDT();
    while (IsCom(port) && n < kRtuReplyMax) {
      f[n++] = static_cast<uint8_t>(ReadCom(port));
      if (!rtuComplete(f, n)) continue;
      if (answersRequest(port, f)) return n;
      n = 0;
    }
    if (T_StopWatchGetTime(&sw) > timeout) return -1;
  }
}

// Polling collection of one frame; -1 when the gap ended it first.
int rtuCollectPolling(int16_t port, uint8_t* f) {
  StopWatch gap;
  T_StopWatchStart(&gap);
  int n = 0;
  for (;;) {
    while (IsCom(port) && n < kRtuReplyMax) {
      f[n++] = static_cast<uint8_t>(ReadCom(port));
      // Restarted by each byte, so the limit applies to the silence between bytes and not to the
      // whole frame.
      T_StopWatchStart(&gap);
      if (rtuComplete(f, n)) return n;
    }
    if (T_StopWatchGetTime(&gap) > static_cast<uint32_t>(iModbusRTU_Blank[port])) return -1;
    RefreshWDT();
  }
}

// --- ASCII ----------------------------------------------------------------------

int hexPair(const char* s) { return ascii_to_hex(s[0]) * 16 + ascii_to_hex(s[1]); }

// Decodes the pairs behind the colon up to the LRC pair into bytes; the
// number of bytes, the LRC's byte excluded.
int asciiBytes(const char* text, int n, uint8_t* out) {
  // Five characters are not data: colon, two LRC digits, CR and LF. An exception reply of 11
  // characters thus gives (11 - 5) / 2 = 3 bytes.
  int bytes = (n - 5) / 2;
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(hexPair(text + 1 + 2 * i));
  return bytes;
}

bool asciiComplete(const char* text, int n) {
  if (n < kAsciiMinFrame || (n - 5) % 2 != 0 || text[n - 2] != '\r' || text[n - 1] != '\n') return false;
  // At the limit of 501 characters 248 bytes are decoded, within the 250 of this array.
  uint8_t bytes[kAsciiBlockingMax / 2];
  int count = asciiBytes(text, n, bytes);
  return LRC(bytes, static_cast<uint16_t>(count)) == hexPair(text + n - 4);
}

bool asciiAnswers(int16_t port, const char* text) {
  return hexPair(text + 1) == gcNetID[port] && (hexPair(text + 3) & 0x7F) == gcFunction[port] % 100;
}

// The four command buffers of the port as one bounded character buffer.
char* asciiBuffer(int16_t port) { return reinterpret_cast<char*>(&mtModbusPort[port].cCommandBuffer[0][0]); }
// Strictly less, to leave room for the terminating zero that asciiCollect writes after the last
// character.
static_assert(kAsciiBlockingMax < kCommandBuffers * kCommandBufferSize);

int asciiCollect(int16_t port, char* text, bool blocking, uint32_t timeout) {
  StopWatch sw, gap;
  T_StopWatchStart(&sw);
  T_StopWatchStart(&gap);
  int limit = blocking ? kAsciiBlockingMax : kAsciiPollingMax;
  int n = 0;
  for (;;) {
    RefreshWDT();
    while (IsCom(port) && n < limit) {
      text[n++] = static_cast<char>(ReadCom(port));
      text[n] = 0;
      T_StopWatchStart(&gap);
      if (!asciiComplete(text, n)) continue;
      // Polling hands back a complete frame from another station as well, and its caller tests it;
      // blocking drops it and goes on waiting.
      if (!blocking || asciiAnswers(port, text)) return n;
      n = 0;
    }
    if (blocking && T_StopWatchGetTime(&sw) > timeout) return -1;
    if (!blocking && T_StopWatchGetTime(&gap) > static_cast<uint32_t>(iModbusRTU_Blank[port])) return -1;
  }
}

void appendHex(char* text, int* len, int value, int digits) {
  for (int d = digits - 1; d >= 0; --d) text[(*len)++] = kHex[(value >> (4 * d)) & 0xF];
}

}  // namespace

int16_t ModbusRTU_Master_Send(int16_t port, uint8_t id, uint8_t function, int16_t local, int16_t remote,
                              int16_t count) {
  if (!validPort(port)) return kComBadPort;
  // A refused send changes nothing, so the open request and its reply are not disturbed.
  if (giModbusRTU_Master_Busy[port]) return kMasterBusy;
  record(port, id, function, local, remote, count);
  ClearCom(port);
  if (iDebugPort != 0) printCom(iDebugPort, "MBRTU Master COM%d ==>: ", port);
  uint8_t frame[kRtuFrameSize];
  frame[0] = id;
  int n = BuildMasterPdu(frame + 1, kRtuFrameSize - 1, function, local, remote, count);
  if (n > 0) {
    // A nonzero status makes the gateway's search for a free command buffer pass over slot 0,
    // where the reply will be gathered.
    mtModbusPort[port].iStatus[0] = kSlotMasterMark;
    ToComBufn(port, reinterpret_cast<const char*>(frame), n + 1);
    Modbus_GetCRC(frame, static_cast<uint16_t>(n + 1));
    ToCom(port, CRCLo);
    ToCom(port, CRCHi);
    if (iDebugPort != 0) {
      traceBytes(frame, n + 1);
      printCom(iDebugPort, "  CRC =%02X %02X\n\r", CRCLo, CRCHi);
    }
  }
  WaitTransmitOver(port);
  // The time-out counts from the end of the transmission, so a slow baud rate does not use it up.
  glBeginTimeTicks[port] = GetTimeTicks();
  return kMasterOk;
}

int16_t ModbusRTU_Master_Receive(int16_t port, uint8_t id, uint8_t function, int16_t local, int16_t remote,
                                 int16_t count, uint32_t timeout, int16_t wait) {
  if (!validPort(port)) return kComBadPort;
  if (int16_t r = checkPending(port, id, function, local, remote, count)) return r;
  if (sinceSend(port) > timeout) {
    if (iDebugPort != 0)
      printCom(iDebugPort, "MBRTU Master COM%d<==: Timeout(%d)\r\n", port, static_cast<int>(sinceSend(port)));
    clearRequest(port);
    return kMasterTimeout;
  }
  uint8_t* f = mtModbusPort[port].cCommandBuffer[0] + kRtuReplyStart;
  int n;
  if (wait) {
    n = rtuCollectBlocking(port, f, timeout);
    if (n < 0) {
      traceRtuTimeout(port);
      clearRequest(port);
      return kMasterTimeout;
    }
  } else {
    // Returning here keeps the request open, so the caller can ask again. Once a byte is there,
    // collection runs to the end of the frame or until the gap is exceeded.
    if (!IsCom(port)) return kMasterPending;
    n = rtuCollectPolling(port, f);
    if (n < 0) {
      clearRequest(port);
      return kMasterTimeout;
    }
    // A frame from another station is dropped, and the request stays open until its own reply or
    // the time-out.
    if (!answersRequest(port, f)) return kMasterPending;
  }
  if (iDebugPort != 0 && !(f[1] & 0x80)) {
    printCom(iDebugPort, "\n\rMBRTU Master COM%d <==:  CRC ok.\n\r    ", port);
    traceBytes(f, n);
    printCom(iDebugPort, "\n\r");
  }
  return finishReply(port, f, n - 2);
}

int16_t ModbusRTU_Master(int16_t port, uint8_t id, uint8_t function, int16_t local, int16_t remote, int16_t count,
                         uint32_t timeout, int16_t wait) {
  // The send result can be ignored, as the receive reports a bad port itself. While a request is
  // open, a repeated call with the same arguments is refused by the send and goes on with the open
  // request in the receive; with wait 0 this makes repeated calls a poll. Other arguments get
  // kMasterOtherRequest.
  ModbusRTU_Master_Send(port, id, function, local, remote, count);
  return ModbusRTU_Master_Receive(port, id, function, local, remote, count, timeout, wait);
}

int16_t ModbusASCII_Master_Send(int16_t port, uint8_t id, uint8_t function, int16_t local, int16_t remote,
                                int16_t count) {
  if (!validPort(port)) return kComBadPort;
  if (giModbusRTU_Master_Busy[port]) return kMasterBusy;
  record(port, id, function, local, remote, count);
  ClearCom(port);
  uint8_t frame[kRtuFrameSize];
  frame[0] = id;
  int n = BuildMasterPdu(frame + 1, kRtuFrameSize - 1, function, local, remote, count);
  if (n > 0) {
    // Holds the colon, two digits for each of up to 256 bytes and the terminating zero: 1 + 512 +
    // 1 = 514 of 520.
    char text[2 * kRtuFrameSize + 8];
    int len = 0;
    text[len++] = ':';
    for (int i = 0; i <= n; ++i) appendHex(text, &len, frame[i], 2);
    text[len] = 0;
    uint8_t lrc = LRC(frame, static_cast<uint16_t>(n + 1));
    ToComBufn(port, text, len);
    char tail[] = {kHex[lrc >> 4], kHex[lrc & 0xF], '\r', '\n'};
    ToComBufn(port, tail, sizeof tail);
    WaitTransmitOver(port);
    if (iDebugPort != 0) {
      printCom(iDebugPort, "Modbus/ASCII Master COM%d: \n\r", port);
      printCom(iDebugPort, "       Command=%s  LRC=%02X\n\r", text, lrc);
    }
  } else {
    WaitTransmitOver(port);
  }
  glBeginTimeTicks[port] = GetTimeTicks();
  return kMasterOk;
}

int16_t ModbusASCII_Master_Receive(int16_t port, uint8_t id, uint8_t function, int16_t local, int16_t remote,
                                   int16_t count, uint32_t timeout, int16_t wait) {
  if (!validPort(port)) return kComBadPort;
  if (int16_t r = checkPending(port, id, function, local, remote, count)) return r;
  if (sinceSend(port) > timeout) {
    if (iDebugPort != 0) printCom(iDebugPort, "MBASCII Master COM%d<==: Timeout\n\r", port);
    clearRequest(port);
    return kMasterTimeout;
  }
  if (!wait && !IsCom(port)) return kMasterPending;
  char* text = asciiBuffer(port);
  int n = asciiCollect(port, text, wait != 0, timeout);
  if (n < 0) {
    if (wait && iDebugPort != 0)
      printCom(iDebugPort, "MBASCII Master COM%d<==: Timeout(%d ms)\n\r", port, static_cast<int>(sinceSend(port)));
    clearRequest(port);
    return kMasterTimeout;
  }
  // Matters for polling, where the collector returns foreign frames too; they are dropped here and
  // the request stays open.
  if (!asciiAnswers(port, text)) return kMasterPending;
  uint8_t bytes[kAsciiBlockingMax / 2];
  int count2 = asciiBytes(text, n, bytes);
  // An exception reply holds id, code and exception code, so its length is 1 + 6 + 2 + 2 = 11
  // characters.
  if ((bytes[1] & 0x80) && n != kAsciiExceptionFrame) {
    clearRequest(port);
    return kMasterBadReply;
  }
  if (iDebugPort != 0 && !(bytes[1] & 0x80)) {
    printCom(iDebugPort, "MBASCII Master COM%d<==: LRC ok\n\r", port);
    printCom(iDebugPort, "       Response=%s\n\r", text);
  }
  return finishReply(port, bytes, count2);
}

int16_t ModbusASCII_Master(int16_t port, uint8_t id, uint8_t function, int16_t local, int16_t remote, int16_t count,
                           uint32_t timeout, int16_t wait) {
  // Works like ModbusRTU_Master: a repeated call with the same arguments carries on with the open
  // request.
  ModbusASCII_Master_Send(port, id, function, local, remote, count);
  return ModbusASCII_Master_Receive(port, id, function, local, remote, count, timeout, wait);
}
