/*
 * Runs a Telnet console for one client at a time. TalmTelnet passes a new connection to Accept and
 * received bytes to Receive, which answers the echo negotiation, strips the Telnet commands and
 * collects text in TelnetLine. A finished line goes to the CT table when it begins with a slash,
 * else to TalmPort10000Cmd. The socket in TelnetCmdPacket marks the session, and -1 means none;
 * swP23 measures its idle time for Accept and CheckTelnetTimeout. A command may end the session,
 * so Receive looks at the socket again before it prompts.
 */
#include "manage/telnet.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "board/console.h"
#include "board/eeprom.h"
#include "server/comport.h"
#include "server/socktab.h"
#include "server/talm.h"
#include "server/tcpprint.h"
#include "settings/eepsettings.h"

char TelnetLine[kTelnetLineMax + 1];
CmdPacket TelnetCmdPacket = {-1, 0, TelnetLine};
// 0 when nothing is pending, 1 after the echo offer, 2 after the offer to suppress go-ahead.
int16_t TelnetOptionState;
int16_t bTelnetEchoMode = 1;
uint32_t P23TimeOut = 180000;
StopWatch swP23;

// Handlers get only the socket and read the words from Argv. DoCom and DoSetMode also take a digit
// from the name itself, at index 3 and 1, so names added for them must keep that place.
const CmdTableRow CT[] = {
    {"echo", DoEcho},       {"quit", DoDisconnect}, {"exit", DoDisconnect}, {"close", DoDisconnect}, {"ip", DoIp},
    {"mask", DoMask},       {"gateway", DoGateway}, {"com0", DoCom},        {"com1", DoCom},         {"com2", DoCom},
    {"com3", DoCom},        {"com4", DoCom},        {"com5", DoCom},        {"com6", DoCom},         {"com7", DoCom},
    {"com8", DoCom},        {"m", DoSetMode},       {"m1", DoSetMode},      {"m0", DoSetMode},       {"ver", DoVersion},
    {"restart", DoRestart},
};
const int CmdNo = sizeof CT / sizeof CT[0];

namespace {

constexpr char kCR = '\r', kLF = '\n', kBS = 0x08, kDEL = 0x7F;
constexpr char kParityLetter[] = "NEOMS";

bool HasSession() { return TelnetCmdPacket.socket >= 0; }

void EmptyLine() {
  TelnetCmdPacket.length = 0;
  TelnetLine[0] = 0;
}

void EndSession() {
  TelnetCmdPacket.socket = -1;
  EmptyLine();
}

void SendBytes(int s, const uint8_t* bytes, int n) {
  TcpPrintSelect(s);
  TcpPrintPut(reinterpret_cast<const char*>(bytes), n);
  TcpFlush();
}

void SendOption(int s, uint8_t verb, uint8_t option) {
  const uint8_t seq[3] = {kIac, verb, option};
  SendBytes(s, seq, 3);
}

// The option negotiation on the first bytes of a segment; true when the
// prompt is due.
bool Negotiate(int s, const uint8_t* d, int n) {
  // Accept leaves state 1. IAC DO ECHO is answered with WILL suppress go-ahead and leads to state
  // 2, where the next segment that begins with IAC makes the prompt due. A segment that begins
  // with text breaks the negotiation off.
  bool iac = n > 0 && d[0] == kIac;
  if (TelnetOptionState == 0) {
    if (!iac) return false;
    TelnetOptionState = 1;
  }
  if (!iac) {
    TelnetOptionState = 0;
    return false;
  }
  if (TelnetOptionState == 2) {
    TelnetOptionState = 0;
    return true;
  }
  if (n >= 3 && d[1] == kDo && d[2] == kOptEcho) {
    SendOption(s, kWill, kOptSuppressGoAhead);
    TelnetOptionState = 2;
  } else if (n >= 3 && d[1] == kDont && d[2] == kOptEcho) {
    bTelnetEchoMode = 0;
    TelnetOptionState = 0;
    return true;
  }
  return false;
}

bool IsErase(char c) { return c == kBS || c == kDEL; }

// Appends received bytes to the line and echoes them when the echo is on: a
// CR comes back as CR LF, an erase (BS, or DEL from the Backspace key of most
// terminals) takes the character off the screen. True when the line is
// complete (bytes after the completing one are dropped).
bool EditLine(int s, const char* d, int n) {
  bool echo = bTelnetEchoMode == 1;
  if (echo) TcpPrintSelect(s);
  bool complete = false;
  for (int i = 0; i < n && !complete; ++i) {
    char c = d[i];
    if (IsErase(c)) {
      // There is nothing to erase, and the echo would eat into the prompt.
      if (TelnetCmdPacket.length == 0) continue;
      --TelnetCmdPacket.length;
      if (echo) TcpPrintPut("\b \b", 3);
      continue;
    }
    TelnetLine[TelnetCmdPacket.length++] = c;
    if (echo) TcpPrintPut(&c, 1);
    if (c == kCR && echo) TcpPrintPut(&kLF, 1);
    // The CR stays in the line and counts in its length. A full line is complete without one,
    // which leaves the last byte of TelnetLine for HandleLine's NUL.
    complete = c == kCR || TelnetCmdPacket.length >= kTelnetLineMax;
  }
  if (echo) TcpFlush();
  return complete;
}

void HandleLine(int s) {
  TelnetLine[TelnetCmdPacket.length] = 0;
  if (TelnetLine[0] == '/') {
    DoTelnetCommand(s, TelnetLine + 1);
  } else if (TelnetCmdPacket.length > 1) {
    TelnetCmdPacket.data = TelnetLine;
    TalmPort10000Cmd(&TelnetCmdPacket);
  }
}

int Accept(int s) {
  if (TelnetCmdPacket.socket == s) return 0;
  if (HasSession()) {
    // A session that is still in use keeps its place and the new connection is dropped; an idle
    // one gives way.
    if (T_StopWatchGetTime(&swP23) < P23TimeOut) {
      RaskDisConnect(s);
      return 0;
    }
    RaskDisConnect(TelnetCmdPacket.socket);
  }
  TelnetCmdPacket.socket = int16_t(s);
  EmptyLine();
  T_StopWatchStart(&swP23);
  // The offer below starts the exchange, and Negotiate expects its answer in state 1.
  TelnetOptionState = 1;
  SendOption(s, bTelnetEchoMode == 1 ? kWill : kWont, kOptEcho);
  return 1;
}

int Receive(int s) {
  char* d = ReadUartChar;
  int n = recv(s, d, kMaxReceive, 0);
  if (n <= 0) {
    // A connection that is not the session can fail too and must not end the session.
    if (TelnetCmdPacket.socket == s) EndSession();
    RaskDisConnect(s);
    return n;
  }
  if (TelnetCmdPacket.socket != s) return n;  // not the session: nothing to edit
  T_StopWatchStart(&swP23);
  // Negotiate needs the IAC bytes that the strip removes, so it comes first.
  bool prompt = Negotiate(s, reinterpret_cast<uint8_t*>(d), n);
  if (prompt) SendTelnetPrompt(s);
  int text = StripTelnetCommands(d, n);
  // The LF or NUL of a CR LF or CR NUL pair that came in a later segment.
  while (text > 0 && TelnetCmdPacket.length == 0 && (*d == kLF || *d == 0)) {
    ++d;
    --text;
  }
  if (text == 0) return n;
  if (!EditLine(s, d, text)) return n;
  HandleLine(s);
  if (TelnetCmdPacket.socket != s) return n;  // the command ended the session
  EmptyLine();
  SendTelnetPrompt(s);
  return n;
}

bool AllDigits(const char* w) {
  if (!*w) return false;
  for (; *w; ++w)
    if (!std::isdigit(uint8_t(*w))) return false;
  return true;
}

// Argv[1..4] as an address of four numbers 0-255; false when they are not.
bool ArgsAddress(uint8_t* out) {
  if (Argc != 5) return false;
  for (int i = 0; i < 4; ++i) {
    if (!AllDigits(Argv[i + 1]) || std::strlen(Argv[i + 1]) > 3) return false;
    int v = std::atoi(Argv[i + 1]);
    if (v > 255) return false;
    out[i] = uint8_t(v);
  }
  return true;
}

void StoreAddress(int (*set)(const void*)) {
  uint8_t a[4];
  if (ArgsAddress(a)) set(a);
}

bool IsProcessorChannel(int port) { return port == 1 || port == 2; }

// 0 and -1 mean that the value was not given, and the port keeps its own.
struct ComRequest {
  uint32_t baud = 0;
  int data_bits = -1, parity = -1, stop_bits = -1;
};

// Tells words by their form, not by their place: com1=9600,8,N,1 and com1=N,1,8,9600 both give
// 9600 baud, 8 data bits, parity 0 and 1 stop bit. Words that fit nothing are ignored.
ComRequest ReadComWords() {
  ComRequest r;
  for (int i = 1; i < Argc; ++i) {
    const char* w = Argv[i];
    size_t len = std::strlen(w);
    if (len == 1 && (w[0] == '1' || w[0] == '2')) {
      r.stop_bits = w[0] - '0';
    } else if (len == 1 && w[0] >= '5' && w[0] <= '8') {
      r.data_bits = w[0] - '0';
    } else if (len > 1 && AllDigits(w)) {
      r.baud = uint32_t(std::strtoul(w, nullptr, 10));
    } else if (const char* p = std::strchr(kParityLetter, std::toupper(uint8_t(w[0]))); p && w[0]) {
      r.parity = int(p - kParityLetter);
    }
  }
  return r;
}

// The settings a port would take, checked before anything is applied.
bool ComSettingValid(int port, const ComSetting& c) {
  bool proc = IsProcessorChannel(port);
  uint32_t lo = proc ? 2 : 16, hi = proc ? 115200 : 921600;
  if (c.baud < lo || c.baud > hi) return false;
  if (c.data_bits < (proc ? 7 : 5) || c.data_bits > 8) return false;
  if (c.parity > (proc ? 2 : 4)) return false;
  return c.stop_bits == 1 || c.stop_bits == 2;
}

enum class ComApplied { kDone, kRefused, kNotStored };

// Applies a request to one port: refused changes nothing; not stored runs
// the new setting, which the EEPROM did not take.
ComApplied ApplyCom(int port, const ComRequest& r) {
  ComSetting& cur = ComData[port - 1];
  ComSetting next = cur;
  if (r.baud > 0) next.baud = r.baud;
  if (r.data_bits >= 0) next.data_bits = uint8_t(r.data_bits);
  if (r.parity >= 0) next.parity = uint8_t(r.parity);
  if (r.stop_bits >= 0) next.stop_bits = uint8_t(r.stop_bits);
  bool baud_changed = next.baud != cur.baud;
  bool format_changed = next.data_bits != cur.data_bits || next.parity != cur.parity || next.stop_bits != cur.stop_bits;
  // A request without words ends here, so a bare com1 only prints the setting and writes nothing.
  if (!baud_changed && !format_changed) return ComApplied::kDone;
  if (!ComSettingValid(port, next)) return ComApplied::kRefused;
  // The function tables are indexed by the port number itself, ComData by one less. A null table
  // skips the call.
  if (baud_changed && _SetBaudrate_ && _SetBaudrate_[port](next.baud) < 0) return ComApplied::kRefused;
  if (format_changed && _SetDataFormat_ && _SetDataFormat_[port](next.data_bits, next.parity, next.stop_bits) < 0) {
    // Takes the new rate back, as a refused request must leave the port unchanged.
    if (baud_changed) _SetBaudrate_[port](cur.baud);
    return ComApplied::kRefused;
  }
  // ComData changes only once neither call has refused, and before the save, which is given just
  // the index.
  cur = next;
  return TalmSaveComData(port - 1) == 0 ? ComApplied::kDone : ComApplied::kNotStored;
}

void PrintCom(int s, int port) {
  const ComSetting& c = ComData[port - 1];
  char parity = c.parity < 5 ? kParityLetter[c.parity] : '?';
  TcpPrint(s, 0, "\r\nCOM%d=%lu,%d,%c,%d", port, static_cast<unsigned long>(c.baud), c.data_bits, parity, c.stop_bits);
}

}  // namespace

// Works in place, as out never passes i: the bytes 255 251 1 97 255 255 become 97 255 and the
// result is 2. A command cut off by the end of the data is dropped.
int StripTelnetCommands(char* data, int n) {
  auto* d = reinterpret_cast<uint8_t*>(data);
  int out = 0;
  for (int i = 0; i < n;) {
    if (d[i] != kIac) {
      d[out++] = d[i++];
      continue;
    }
    if (i + 1 >= n) break;  // a lone IAC at the end
    uint8_t verb = d[i + 1];
    if (verb == kIac) {
      d[out++] = kIac;  // an escaped data byte 255
      i += 2;
    } else if (verb >= kWill && verb <= kDont) {
      i += 3;
    } else if (verb == kSb) {
      i += 2;
      while (i < n && !(d[i] == kIac && i + 1 < n && d[i + 1] == kSe)) ++i;
      i += 2;
    } else {
      i += 2;
    }
  }
  return out;
}

int TalmTelnet(int s, int event) { return event == 0 ? Accept(s) : Receive(s); }

void CheckTelnetTimeout() {
  if (!HasSession() || T_StopWatchGetTime(&swP23) < P23TimeOut) return;
  // EndSession sets the packet's socket to -1, so the number is kept for the disconnect.
  int s = TelnetCmdPacket.socket;
  EndSession();
  RaskDisConnect(s);
}

void SendTelnetPrompt(int s) { TcpPrint(s, 1, "\r\n%s>", GetserverName()); }

int _CmdToArg(char* text) {
  // Set only for this call, as CmdToArg also splits the HTTP request line.
  SetDelimiter("=,:.\t\r");
  int n = CmdToArg(text);
  ResetDelimiter();
  return n;
}

void DoTelnetCommand(int s, char* text) {
  if (_CmdToArg(text) == 0) return;
  for (int i = 0; i < CmdNo; ++i) {
    if (strcasecmp(Argv[0], CT[i].name) == 0) {
      CT[i].handler(s);
      return;
    }
  }
  TcpPuts(s, 0, "Unknown command.");
}

void DoEcho(int s) {
  if (Argc >= 2 && strcasecmp(Argv[1], "on") == 0) bTelnetEchoMode = 1;
  if (Argc >= 2 && strcasecmp(Argv[1], "off") == 0) bTelnetEchoMode = 0;
  TcpPrint(s, 0, "ECHO %s", bTelnetEchoMode ? "ON" : "OFF");
}

void DoDisconnect(int s) {
  if (TelnetCmdPacket.socket == s) EndSession();
  // Sends what the command printed before the socket goes away.
  TcpFlush();
  RaskDisConnect(s);
}

void EchoIp(int s, int line_end) { TcpPrint(s, 0, "Ip=%s%s", GetIpFromEep(), line_end ? "\r\n" : ""); }
void EchoMask(int s, int line_end) { TcpPrint(s, 0, "MASK=%s%s", GetMaskFromEep(), line_end ? "\r\n" : ""); }
void EchoGateway(int s, int line_end) { TcpPrint(s, 0, "GATEWAY=%s%s", GetGatewayFromEep(), line_end ? "\r\n" : ""); }

void DoIp(int s) {
  // A bare ip prints the three addresses, ip with words only the first. They are read from the
  // EEPROM, not from the running network.
  bool alone = Argc == 1;
  StoreAddress(SetIp);
  EchoIp(s, alone);
  if (!alone) return;
  EchoMask(s, 1);
  EchoGateway(s, 0);
}

void DoMask(int s) {
  StoreAddress(SetMask);
  EchoMask(s, 0);
}

void DoGateway(int s) {
  StoreAddress(SetGateway);
  EchoGateway(s, 0);
}

void DoCom(int s) {
  int n = Argv[0][3] - '0';
  if (n > port_no) {
    TcpPrint(s, 0, "The MAX COM PORT number is COM%d", port_no);
    return;
  }
  // com0 stands for all ports: with four ports, first is 1 and last is 4. ApplyCom treats each by
  // itself, so one may refuse while another changes.
  int first = n == 0 ? 1 : n, last = n == 0 ? port_no : n;
  ComRequest r = ReadComWords();
  for (int port = first; port <= last; ++port) {
    ComApplied a = ApplyCom(port, r);
    if (a == ComApplied::kRefused) TcpPrint(s, 0, "\r\nCOM%d: setting refused, nothing changed", port);
    if (a == ComApplied::kNotStored) TcpPrint(s, 0, "\r\nCOM%d: setting not stored", port);
  }
  for (int port = first; port <= last; ++port) PrintCom(s, port);
}

void DoSetMode(int s) {
  const char* w = Argv[0];
  // Takes m1 and m=1 alike; without a 0 or 1 the mode is only printed.
  char mode = w[1] ? w[1] : (Argc >= 2 ? Argv[1][0] : 0);
  if (mode == '0' || mode == '1') OpMode = int16_t(mode - '0');
  TcpPrint(s, 0, "Operation Mode=%d(/M%d)", OpMode, OpMode);
}

void DoVersion(int s) { TcpPrint(s, 0, "%s\r\nOS version:%s", MsgVersion ? MsgVersion : MSG_VERSION, GetOsVer()); }

void DoRestart(int s) {
  TcpPuts(s, 0, "Next time please use the new IP setting to connect.\r\n");
  TcpPrint(s, 0, "Ip=%s\r\n", GetIpFromEep());
  TcpPrint(s, 0, "MASK=%s\r\n", GetMaskFromEep());
  TcpPrint(s, 0, "GATEWAY=%s\r\n", GetGatewayFromEep());
  TcpPuts(s, 1, "Close the connection.\r\n");
  DoDisconnect(s);
  RestartTalmer = 1;  // the main loop returns to its restart point after this pass
}
