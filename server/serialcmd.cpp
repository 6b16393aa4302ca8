/*
 * Carries out the serial-port commands that arrive on the command port. A handler takes the port
 * from the third byte, checks its argument bytes by position, drives the hardware through the
 * per-port function tables and keeps the settings arrays in step. The function tables are indexed
 * by the port number from 1, the settings arrays by port - 1, so mixing the two reaches a
 * neighbouring port. Plain commands answer through reply_ok; those that report a value print it
 * between reply_head and reply_tail.
 */
#include "server/serialcmd.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "server/bridge.h"
#include "server/comport.h"
#include "server/port10k.h"
#include "server/tcpprint.h"
#include "settings/eepsettings.h"

namespace {

constexpr uint32_t kMinCommandBaud = 3;
constexpr uint32_t kMaxCommandBaud = 115200;
constexpr int kParityCount = 5;  // none, even, odd, mark, space
constexpr int kMark = 3;

// Two ASCII digits become a number; 528 is 11 * '0', which removes both character offsets at once.
// "16" gives 10 * 49 + 54 - 528 = 16.
int command_number(const CmdPacket* p) { return 10 * p->data[0] + p->data[1] - 528; }

// The port named by the third byte, or 0 when it is missing or not served.
int command_port(const CmdPacket* p) {
  // Ports above 9 are named by capital letters, so 'A' is 10 and 'C' is 12. A result above port_no
  // becomes 0, which the callers treat as an error before they index a table.
  if (p->length < 3) return 0;
  char c = p->data[2];
  int port = 0;
  if (c >= '1' && c <= '9') port = c - '0';
  if (c >= 'A' && c <= 'Z') port = c - 'A' + 10;
  return port <= port_no ? port : 0;
}

// The arguments after the port as a string.
const char* arguments(CmdPacket* p) {
  // The terminator lands one byte past the packet, so the buffer behind p->data must have room for
  // length + 1 bytes. Callers make sure that length is at least 3.
  p->data[p->length] = 0;
  return p->data + 3;
}

// The return value is 0 for success and failure alike; the outcome reaches the client only in the
// reply.
int reply_ok(const CmdPacket* p, bool ok) {
  TalmEchoCmd(p->socket, command_number(p), ok);
  return 0;
}

void reply_head(const CmdPacket* p) { TalmEchoHead(p->socket, command_number(p)); }
int reply_tail(const CmdPacket* p) {
  TalmEchoTail(p->socket);
  return 0;
}

// These two ports accept fewer line formats: 7 or 8 data bits, and no mark or space parity.
bool is_processor_channel(int port) { return port == 1 || port == 2; }

// The codes follow the order of the letters "NEOMS" in TalmGetComStatus, and kMark splits them for
// the processor channels; change all three together.
int parity_code(char c) {
  switch (c) {
    case '0':
    case 'N':
    case 'n':
      return 0;
    case '1':
    case 'E':
    case 'e':
      return 1;
    case '2':
    case 'O':
    case 'o':
      return 2;
    case '3':
    case 'M':
    case 'm':
      return 3;
    case '4':
    case 'S':
    case 's':
      return 4;
    default:
      return -1;
  }
}

bool data_bits_valid(int port, char d) {
  if (is_processor_channel(port)) return d == '7' || d == '8';
  return d >= '5' && d <= '8';
}

// Only mode 0 follows the line settings; a timeout that a client set by hand (mode 1) stays as it
// is.
void recompute_automatic_timeout(int index) {
  if (ComPortBufferedDataTimeoutMode[index] == 0) SetDefaultBufferedDataTimeout(index);
}

}  // namespace

// A baud rate that the driver refuses answers ERROR and leaves the settings
// as they were, so that no setting is stored that the port does not run. A
// save that the EEPROM does not take answers ERROR too; the port keeps
// running with the new setting.
int TalmSetBaud(CmdPacket* p, int save) {
  int port = command_port(p);
  if (!port || p->length < 4) return reply_ok(p, false);
  // Text without a number parses as 0 and fails the minimum check below.
  long baud = std::strtol(arguments(p), nullptr, 10);
  if (baud < long(kMinCommandBaud) || baud > long(kMaxCommandBaud)) return reply_ok(p, false);
  int i = port - 1;
  if (_SetBaudrate_[port](uint32_t(baud)) < 0) return reply_ok(p, false);
  // Compared before ComData is overwritten, because the timeout and the save below both depend on
  // the old value.
  bool changed = ComData[i].baud != uint32_t(baud);
  if (changed) {
    ComData[i].baud = uint32_t(baud);
    recompute_automatic_timeout(i);
  }
  ComPortOpen[i] = 1;
  return reply_ok(p, !(changed && save) || TalmSaveComData(i) == 0);
}

int TalmSetLineControl(CmdPacket* p, int save) {
  int port = command_port(p);
  // The arguments are one byte each: in "0318N1" the port is 1, with 8 data bits, no parity and 1
  // stop bit. All of them are checked before the driver is called.
  if (!port || p->length < 6) return reply_ok(p, false);
  char d = p->data[3], s = p->data[5];
  int parity = parity_code(p->data[4]);
  if (!data_bits_valid(port, d)) return reply_ok(p, false);
  if (parity < 0 || (is_processor_channel(port) && parity >= kMark)) return reply_ok(p, false);
  if (s != '1' && s != '2') return reply_ok(p, false);
  int bits = d - '0', stops = s - '0';
  // ComData is written only after the driver has accepted the format, so a refusal leaves the old
  // settings in place.
  if (_SetDataFormat_[port](bits, parity, stops) < 0) return reply_ok(p, false);
  ComSetting& c = ComData[port - 1];
  bool changed = c.data_bits != bits || c.parity != parity || c.stop_bits != stops;
  c.data_bits = uint8_t(bits);
  c.parity = uint8_t(parity);
  c.stop_bits = uint8_t(stops);
  ComPortOpen[port - 1] = 1;
  return reply_ok(p, !(changed && save) || TalmSaveComData(port - 1) == 0);
}

int TalmRTS(CmdPacket* p) {
  int port = command_port(p);
  if (!port) return reply_ok(p, false);
  // Only '0' drops RTS; a missing or different byte raises it.
  if (p->length >= 4 && p->data[3] == '0')
    _SetRtsInactive_[port]();
  else
    _SetRtsActive_[port]();
  // The DTR byte is optional. RTS has already been switched here, so an ERROR for a bad DTR byte
  // does not undo it.
  if (p->length >= 5) {
    char t = p->data[4];
    if (t == '0')
      _SetDtrInactive_[port]();
    else if (t == '1')
      _SetDtrActive_[port]();
    else
      return reply_ok(p, false);
  }
  return reply_ok(p, true);
}

int TalmSetRecvTimeout(CmdPacket* p) {
  int port = command_port(p);
  if (!port) return reply_ok(p, false);
  int i = port - 1;
  // "092500" sets port 2 to 500 and marks the timeout as manual, "092a" or a negative number
  // returns it to automatic, and "092" only reads the present value.
  if (p->length > 3) {
    const char* arg = arguments(p);
    long ms = (arg[0] == 'a' || arg[0] == 'A') ? -1 : std::strtol(arg, nullptr, 10);
    if (ms < 0) {
      ComPortBufferedDataTimeoutMode[i] = 0;
      SetDefaultBufferedDataTimeout(i);
    } else {
      ComPortBufferedDataTimeoutMode[i] = 1;
      ulComPortBufferedDataTimeout[i] = uint32_t(std::min<long>(ms, UINT32_MAX));
    }
  }
  reply_head(p);
  TcpPrint(p->socket, 0, "%c%lu", TalmPortChar(port), (unsigned long)ulComPortBufferedDataTimeout[i]);
  return reply_tail(p);
}

int TalmGetComStatus(CmdPacket* p) {
  int port = command_port(p);
  if (!port) return reply_ok(p, false);
  const ComSetting& c = ComData[port - 1];
  static const char kParityLetter[kParityCount + 1] = "NEOMS";
  // A stored code outside the table prints as 'X' instead of reading past the letters.
  char parity = c.parity < kParityCount ? kParityLetter[c.parity] : 'X';
  reply_head(p);
  TcpPrint(p->socket, 0, "%lu,%d,%c,%d", (unsigned long)c.baud, c.data_bits, parity, c.stop_bits);
  return reply_tail(p);
}

int TalmBreak(CmdPacket* p) {
  int port = command_port(p);
  if (!port || p->length < 4) return reply_ok(p, false);
  // Every byte other than '1' ends the break.
  SetBreakMode(port, p->data[3] == '1');
  return reply_ok(p, true);
}

int TalmFlowControl(CmdPacket* p) {
  int port = command_port(p);
  if (!port) return reply_ok(p, false);
  // Both mode digits must be present, CTS first; a shorter command changes nothing. The reply
  // reads the modes back, so it shows what is in force.
  if (p->length >= 5) {
    _SetCtsControlMode_[port](p->data[3] - '0');
    _SetRtsControlMode_[port](p->data[4] - '0');
  }
  reply_head(p);
  TcpPrint(p->socket, 0, "%c%c%c", TalmPortChar(port), '0' + GetCtsControlMode(port), '0' + GetRtsControlMode(port));
  return reply_tail(p);
}

int TalmGetStatus(CmdPacket* p) {
  int port = command_port(p);
  if (!port) return reply_ok(p, false);
  reply_head(p);
  TcpPrint(p->socket, 0, "CTS%c=%c", TalmPortChar(port), _GetCtsStatus_[port]() ? '1' : '0');
  return reply_tail(p);
}

int TalmSetUartTriggerLevel(CmdPacket* p) {
  int port = command_port(p);
  if (!port) return reply_ok(p, false);
  int i = port - 1;
  if (p->length > 3) {
    long level = std::strtol(arguments(p), nullptr, 10);
    // Other levels are ignored without an error; the client sees from the echoed level that
    // nothing changed.
    bool known = level == 1 || level == 4 || level == 8 || level == 14;
    if (known && level != GetTriggerLevel(i)) {
      _SetComFifoTriggerLevel_[port](int(level));
      recompute_automatic_timeout(i);
    }
  }
  reply_head(p);
  TcpPrint(p->socket, 0, "%c%d", TalmPortChar(port), GetTriggerLevel(i));
  return reply_tail(p);
}

int TalmSetBufferTriggerLevel(CmdPacket* p) {
  // Without this, "321" followed by a carriage return would have length 4, parse as 0 and set the
  // size to 0 instead of only reading it.
  if (p->length > 0 && p->data[p->length - 1] == '\r') --p->length;
  int port = command_port(p);
  if (!port) return reply_ok(p, false);
  int i = port - 1;
  if (p->length > 3) {
    long count = std::strtol(arguments(p), nullptr, 10);
    // A count outside 0 to the port's maximum leaves the size as it was, and the reply shows the
    // old value.
    if (count >= 0 && count <= MaxComToTcpSize[i]) ComPortBufferedDataSize[i] = int16_t(count);
  }
  reply_head(p);
  TcpPrint(p->socket, 0, "%c%d", TalmPortChar(port), ComPortBufferedDataSize[i]);
  return reply_tail(p);
}

int TalmClearCom(CmdPacket* p) {
  int port = command_port(p);
  if (!port || p->length < 5) return reply_ok(p, false);
  // The two flag bytes act independently: "35110" clears only the transmit side of port 1, "35101"
  // only calls _ClearCom_ and resets the port's response index.
  if (p->data[3] == '1') _ClearTxBuffer_[port]();
  if (p->data[4] == '1') {
    _ClearCom_[port]();
    ResponseIdx[port - 1] = 0;
  }
  return reply_ok(p, true);
}

int TalmGetMsr(CmdPacket* p) {
  int port = command_port(p);
  if (!port) return reply_ok(p, false);
  reply_head(p);
  // The mask keeps the value within the two hex digits of the reply.
  TcpPrint(p->socket, 0, "MSR%c=%02X", TalmPortChar(port), _GetMSR_[port]() & 0xFF);
  return reply_tail(p);
}
