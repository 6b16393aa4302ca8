// The "/" switches of the command line and of talm.ini.
#include "settings/options.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "manage/ping.h"
#include "net/dhcp.h"
#include "platform/kit/kit.h"
#include "server/bridge.h"
#include "server/comport.h"
#include "server/talm.h"

char ioBoardName[kIoBoardNameSize];
uint32_t Ne2000IdleTime;

namespace {

constexpr int kIniLineMax = 80;
constexpr size_t kHostNameMax = 30;  // characters of "/hostname=", a zero after them
constexpr uint32_t kMinTxTimeout = 100, kMaxTxTimeout = 6000;

// The standard decimal conversion (leading blanks, a sign, digits; none give
// 0), saturated at the target's range instead of overflowing.
long long Number(const char* text, long long lo, long long hi) {
  // strtoll itself stops at the limits of long long, so even an endless row of digits ends up at
  // lo or hi. Number16 turns "99999" into 32767.
  long long v = std::strtoll(text, nullptr, 10);
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}
int16_t Number16(const char* text) { return int16_t(Number(text, INT16_MIN, INT16_MAX)); }
int32_t Number32(const char* text) { return int32_t(Number(text, INT32_MIN, INT32_MAX)); }

// The cast matters because toupper is undefined for negative values other than EOF, which a plain
// char above 0x7F can be.
bool Is(char c, char upper) { return std::toupper(uint8_t(c)) == upper; }

bool StartsNoCase(const char* text, const char* prefix) {
  // A text shorter than the prefix fails at its own terminator, so the loop does not read beyond
  // it.
  for (; *prefix; ++text, ++prefix)
    if (std::toupper(uint8_t(*text)) != std::toupper(uint8_t(*prefix))) return false;
  return true;
}

// A missing digit also gives -1, since the terminator is out of range. Callers test for that
// before they look at what follows.
int PortIndex(char digit) { return digit >= '1' && digit <= '8' ? digit - '1' : -1; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

void UserOption(char* arg) {
  if (DoUserOption) DoUserOption(arg);
}

void SetPortCount(int n, char name) {
  port_no = int16_t(n);
  NameKR52T = name;
}

// "/FC" and "/FR": one control mode per following character, ports 1 to 5.
void SetFlowModes(int16_t* modes, const char* digits) {
  // Ports without a character keep their mode: "/FC10" sets port 1 to 1 and port 2 to 0 and leaves
  // the rest.
  for (int i = 0; i < 5 && digits[i]; ++i) modes[i] = int16_t(digits[i] - '0');
}

// A ring size of one port: 1 <= port <= port_no, and a size above 0.
void SetPortSize(int16_t* sizes, const char* rest) {
  int index = PortIndex(rest[0]);
  // The check uses the port count as it stands now, so a switch that raises the count has to come
  // before the sizes of the added ports. "/SI31024" then gives port 3 a size of 1024.
  if (index < 0 || index + 1 > port_no) return;
  int16_t size = Number16(rest + 1);
  if (size > 0) sizes[index] = size;
}

void OptionS(char* arg) {
  const char* rest = arg + 3;
  if (Is(arg[2], 'T')) {
    // Given in seconds and kept in milliseconds. The limit of 4294967 seconds keeps the product
    // within 32 bits.
    ulSystemTimeout = uint32_t(Number(rest, 0, UINT32_MAX / 1000)) * 1000;
  } else if (arg[2] == '1') {
    bForTheSameClientIP = 1;
  } else if (arg[2] == '3') {
    int16_t size = Number16(rest);
    // Sets port 3 directly, without the port count check that SetPortSize makes.
    if (size > 0) _InBufSize[2] = size;
  } else if (Is(arg[2], 'I')) {
    SetPortSize(_InBufSize, rest);
  } else if (Is(arg[2], 'O')) {
    SetPortSize(_OutBufSize, rest);
  } else if (Is(arg[2], 'C')) {
    SetPortSize(MaxComToTcpSize, rest);
  }
}

void OptionP(char* arg) {
  // The fixed spellings must be tried first, because the last branch takes any number: "/P23" sets
  // Port10000 to 23. Position 6 is the end of the five characters, so only an exact match counts.
  if (StartsNoCase(arg + 1, "p23=0") && arg[6] == 0) {
    bUseTelnet = 0;
  } else if (StartsNoCase(arg + 1, "p23=1") && arg[6] == 0) {
    bUseTelnet = 1;
  } else if (StartsNoCase(arg + 1, "ping=")) {
    bPingGateway = 1;
    PingCnt = Number16(arg + 6);
    // A negative count becomes 3, while 0 or a missing number stays 0.
    if (PingCnt < 0) PingCnt = 3;
  } else {
    Port10000 = Number16(arg + 2);
  }
}

void OptionD(char* arg) {
  // This spelling is matched in upper case only. A lower-case "/d" switch goes to the user option
  // instead, and any character but 0 after the "=" turns the setting on.
  if (std::strncmp(arg, "/DHCP=", 6) == 0) {
    bUseDhcp = arg[6] == '0' ? 0 : 1;
    return;
  }
  if (arg[1] != 'D') {
    UserOption(arg);
    return;
  }
  int index = PortIndex(arg[2]);
  if (index < 0) return;
  ComPortBufferedDataTimeoutMode[index] = 1;
  // The first digit is the port and the rest the time: "/D3200" gives port 3 a time-out of 200.
  ulComPortBufferedDataTimeout[index] = uint32_t(Number32(arg + 3));
}

void OptionH(char* arg) {
  // The two letter cases lead to different switches: upper case only to "/HTTP=", lower case only
  // to "/hostname=".
  if (arg[1] == 'H') {
    if (std::strncmp(arg, "/HTTP=", 6) == 0 && std::strlen(arg) >= 7) bUseHttp = arg[6] == '0' ? 0 : 1;
    return;
  }
  if (std::strncmp(arg, "/hostname=", 10) != 0) return;
  // Clearing first removes the tail of a longer earlier name. At most 30 characters are copied, so
  // the array must be longer than that to keep a closing zero.
  std::memset(DHCP_HostName, 0, sizeof DHCP_HostName);
  std::strncpy(DHCP_HostName, arg + 10, kHostNameMax);
}

void OptionE(char* arg) {
  // Both digits must be present before they are read.
  if (std::strlen(arg) < 4) return;
  // "/E0D" gives 13, and a character that is no hex digit counts as 0. SetEndStr then treats 1 and
  // 2 as codes for pairs, so "/E01" means CR LF.
  EndChar = uint8_t(HexDigit(arg[2]) * 16 + HexDigit(arg[3]));
  SetEndStr();
}

void OptionC(char* arg) {
  if (Is(arg[2], 'O') && Is(arg[3], 'M')) {
    SetComPort(arg);
    return;
  }
  MAXCDEL = Number32(arg + 2);
}

void OptionZ(char* arg) {
  int32_t v = Number32(arg + 2);
  // Text without a number converts to 0 and so ends up at the minimum of 100.
  if (v < int32_t(kMinTxTimeout)) v = kMinTxTimeout;
  if (v > int32_t(kMaxTxTimeout)) v = kMaxTxTimeout;
  MINTXTOUT = v;
}

// Classifies a number of a "/COM" setting.
struct ComItems {
  // Zero and -1 mark an item that was not given, so SetComPort can leave the matching field alone.
  uint32_t baud = 0;
  int parity = -1, data_bits = -1, stop_bits = -1;
  // The value alone decides what a number means, so the order of items is free. The ranges do not
  // overlap; 3, 4 and anything from 921600 up are dropped.
  void take(uint32_t n) {
    if (n >= 9 && n < 921600)
      baud = n;
    else if (n == 1 || n == 2)
      stop_bits = int(n);
    else if (n >= 5 && n <= 8)
      data_bits = int(n);
  }
};

int ParityOf(char c) {
  switch (std::tolower(uint8_t(c))) {
    case 'n':
      return 0;
    case 'e':
      return 1;
    case 'o':
      return 2;
    case 'm':
      return 3;
    case 's':
      return 4;
    default:
      return -1;
  }
}

}  // namespace

// Reads "/COM1=19200,N,8,1" character by character: digits build a number, and any other character
// closes it and may name the parity. This gives baud 19200, parity 0, 8 data bits and 1 stop bit.
// Only ComData in memory changes; the check byte is renewed when TalmSaveComData runs.
void SetComPort(char* arg) {
  int index = PortIndex(arg[4]);
  if (index < 0 || arg[5] != '=') return;
  ComItems items;
  uint32_t acc = 0;
  for (const char* c = arg + 6; *c; ++c) {
    if (*c >= '0' && *c <= '9') {
      // Numbers beyond the baud range are dropped anyway: stop counting there.
      if (acc < 100000000u) acc = acc * 10 + uint32_t(*c - '0');
      continue;
    }
    if (acc > 0) items.take(acc);
    acc = 0;
    int parity = ParityOf(*c);
    if (parity >= 0) items.parity = parity;
  }
  // A number at the very end has no character behind it to close it, as with the stop bits in the
  // example.
  if (acc > 0) items.take(acc);
  ComSetting& com = ComData[index];
  if (items.baud) com.baud = items.baud;
  if (items.parity >= 0) com.parity = uint8_t(items.parity);
  if (items.data_bits >= 0) com.data_bits = uint8_t(items.data_bits);
  if (items.stop_bits >= 0) com.stop_bits = uint8_t(items.stop_bits);
}

// Dispatches on the letter after the slash and returns 0 whether or not the switch was known.
// Later switches overwrite earlier ones, since each works directly on the global settings.
int DoOption(char* arg) {
  if (!arg || arg[0] != '/') return 0;
  char c = arg[1];
  if (c >= '1' && c <= '8') {
    // The digit serves both as the count and as the character that the NAME query prints: "/4"
    // gives four ports and KR52T4.
    SetPortCount(c - '0', c);
    return 0;
  }
  switch (c) {
    case 'A':
    case 'a':
      SetPortCount(2, 'A');
      break;
    case 'X':
    case 'x':
      SetPortCount(2, 'X');
      break;
    case 'B':
    case 'b':
      bAcceptBroadcast = int16_t(arg[2] - '0');
      break;
    case 'C':
    case 'c':
      OptionC(arg);
      break;
    case 'D':
    case 'd':
      OptionD(arg);
      break;
    case 'E':
    case 'e':
      OptionE(arg);
      break;
    case 'F':
    case 'f':
      if (Is(arg[2], 'C')) SetFlowModes(scts, arg + 3);
      if (Is(arg[2], 'R')) SetFlowModes(srts, arg + 3);
      break;
    case 'H':
    case 'h':
      OptionH(arg);
      break;
    case 'K':
    case 'k':
      ACKDELAY = Number32(arg + 2);
      break;
    case 'L':
    case 'l':
      // Only 0 has an effect; other characters leave the setting as it is.
      if (arg[2] == '0') bLedControl = 0;
      break;
    case 'M':
    case 'm':
      if (arg[2] >= '0' && arg[2] <= '9') OpMode = int16_t(arg[2] - '0');
      break;
    case 'N':
    case 'n':
      std::memset(ioBoardName, 0, sizeof ioBoardName);
      // Copying one character less than the size keeps the last cleared byte as the terminator.
      std::strncpy(ioBoardName, arg + 2, sizeof ioBoardName - 1);
      break;
    case 'P':
    case 'p':
      OptionP(arg);
      break;
    case 'R':
    case 'r':
      Ne2000IdleTime = uint32_t(Number32(arg + 2));
      break;
    case 'S':
    case 's':
      OptionS(arg);
      break;
    case 'T':
    case 't':
      ulTimeout0 = uint32_t(Number32(arg + 2));
      break;
    case 'U':
    case 'u':
      bSupportUdp = int16_t(arg[2] - '0');
      break;
    case 'W':
    case 'w':
      ulSocketTimeout = uint32_t(Number(arg + 2, 0, UINT32_MAX / 1000)) * 1000;
      break;
    case 'Z':
    case 'z':
      OptionZ(arg);
      break;
    default:
      UserOption(arg);
      break;
  }
  return 0;
}

void DoIniLine(char* line) {
  CmdToArg(line);
  // The user option hook may split lines of its own.
  char* args[kMaxArgs];
  int count = Argc;
  // Argv is shared, so the loop works on its own copy of the pointers; otherwise a hook that
  // splits another line would replace the switches still to come.
  std::memcpy(args, Argv, sizeof(char*) * size_t(count));
  for (int i = 0; i < count; ++i) {
    if (args[i][0] != '/') continue;
    // A double slash starts a remark and ends the line, while words without a slash are only
    // passed over.
    if (args[i][1] == '/') return;
    DoOption(args[i]);
  }
}

void ReadIniFile() {
  const FxFileHeader* h = GetFileInfoByName_AB(0, kIniFileName);
  // The second location is searched only when the first has no such file; the two are not merged.
  // With neither, the settings stay as they are.
  if (!h) h = GetFileInfoByName_AB(1, kIniFileName);
  if (!h) return;
  int16_t size = int16_t(h->size & 0xFFFF);
  // The data lies behind its header in the chain.
  const auto* data = reinterpret_cast<const char*>(h) + sizeof(FxFileHeader);
  char line[kIniLineMax + 1];
  int len = 0;
  for (int16_t i = 0; i < size; ++i) {
    char c = data[i];
    // The carriage return is what ends a line, so the line feed after it is dropped and does not
    // become part of the next one.
    if (c == '\n') continue;
    if (c == '\r') {
      line[len] = 0;
      DoIniLine(line);
      len = 0;
      continue;
    }
    line[len++] = c;
    // A full buffer is run at once and the rest counts as a new line, so a switch that crosses the
    // 80th character is cut in two. The extra byte of the buffer holds the terminator.
    if (len == kIniLineMax) {
      line[len] = 0;
      DoIniLine(line);
      len = 0;
    }
  }
  // Runs a last line that has no carriage return behind it.
  if (len > 0) {
    line[len] = 0;
    DoIniLine(line);
  }
}
