// Commands 25 (query) and 26 (set) over the keyword table.
#include "settings/keywords.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/console.h"
#include "board/eeprom.h"
#include "manage/udpsearch.h"
#include "server/commands.h"
#include "server/config_needs_placeholder.h"
#include "server/talm.h"
#include "server/tcpprint.h"
#include "settings/eepsettings.h"

namespace {

// The numbers tie the table rows to the cases in QueryItem and SetItem. A short and a long
// spelling have numbers of their own but share one case.
enum Setting : int16_t {
  kBroadcast = 0,
  kBroadcastLong = 1,
  kSystemTimeout = 2,
  kSystemTimeoutLong = 3,
  kSave = 4,
  kSocketTimeout = 5,
  kSocketTimeoutLong = 6,
  kOpMode = 7,
  kEcho = 8,
  kEchoLong = 9,
  kEnd = 10,
  kEndLong = 11,
  kLed = 12,
  kLedLong = 13,
  kIdentity = 14,
  kIdentityQuery = 15,
  kUdp = 16,
  kSocketCount = 17,
  kSocketCountLong = 18,
  kName = 19,
  kAlias = 20,
  kDhcp = 21,
  kRunningIdentity = 22,
};

// Both limits are in milliseconds, that is 30 and 10 seconds.
constexpr uint32_t kMinSystemTimeout = 30000;
constexpr uint32_t kMinSocketTimeout = 10000;

}  // namespace

// Each length must equal that of its key, because FindRow looks at the character right behind it.
// The order of rows is free: "I" also fits the start of "IP2", but the character after it then
// rules the row out. A new row needs kKeywordRows raised as well.
const KeywordRow TalmCmd26[kKeywordRows] = {
    {kBroadcast, "B", 1},
    {kBroadcastLong, "BroadCast", 9},
    {kSystemTimeout, "S", 1},
    {kSystemTimeoutLong, "SystemTimeout", 13},
    {kSave, "SAVE", 4},
    {kSocketTimeout, "W", 1},
    {kSocketTimeoutLong, "SocketTimeout", 13},
    {kOpMode, "M", 1},
    {kEcho, "E", 1},
    {kEchoLong, "EchoCmdNo", 9},
    {kEnd, "END", 3},
    {kEndLong, "EndChar", 7},
    {kLed, "L", 1},
    {kLedLong, "LED", 3},
    {kIdentity, "IP", 2},
    {kIdentityQuery, "I", 1},
    {kSocketCount, "N", 1},
    {kSocketCountLong, "SocketNo", 8},
    {kName, "NAME", 4},
    {kAlias, "ALIAS", 5},
    {kDhcp, "DHCP", 4},
    {kUdp, "UDP", 3},
    {kRunningIdentity, "IP2", 3},
};
const int16_t TalmCmd26No = kKeywordRows;

namespace {

bool IsItemEnd(char c) { return c == 0 || c == ',' || c == '\r' || c == '\n'; }

// The row whose key starts the item and is followed by `follow` (query: the
// end of the item; set: "=").
const KeywordRow* FindRow(const char* item, bool set) {
  for (const KeywordRow& row : TalmCmd26) {
    if (strncasecmp(item, row.key, size_t(row.length)) != 0) continue;
    // A match of row.length characters shows that the item is at least that long, so this index
    // reaches its terminator at the furthest.
    char next = item[row.length];
    if (set ? next == '=' : (next == 0 || next == ',' || next == '\r')) return &row;
  }
  return nullptr;
}

// Stops on the separator itself, which lets the callers tell a comma from the end of the command.
const char* NextItem(const char* item) {
  while (!IsItemEnd(*item)) ++item;
  return item;
}

void PrintAddress(int s, const char* label, const uint8_t* a) {
  TcpPrint(s, 0, "%s%d.%d.%d.%d", label, a[0], a[1], a[2], a[3]);
}

void PrintEndChar(int s, const char* key) {
  if (EndChar == 1 || EndChar == 2) {
    // Prints the expanded pair rather than the code: EndChar 1 shows as 0D0A. The casts keep a
    // character above 0x7F from being sign-extended into extra digits.
    TcpPrint(s, 0, "%s=%02X%02X", key, uint8_t(EndStr[0]), uint8_t(EndStr[1]));
  } else {
    TcpPrint(s, 0, "%s=%02X", key, uint8_t(EndStr[0]));
  }
}

// Reads the stored values anew, so the answer can differ from PrintRunningIdentity until the
// running network takes them over.
void PrintStoredIdentity(int s) {
  uint8_t ip[4], mask[4], gw[4], mac[6];
  GetIp(ip);
  GetMask(mask);
  GetGateway(gw);
  GetEid(mac);
  TcpPrint(s, 0, "INAME=%s", GetserverName());
  PrintAddress(s, ",IP=", ip);
  PrintAddress(s, ",MASK=", mask);
  PrintAddress(s, ",GATEWAY=", gw);
  TcpPrint(s, 0, ",MAC=%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

void PrintRunningIdentity(int s) {
  static const uint8_t kNone[4] = {0, 0, 0, 0};
  PrintAddress(s, "IP=", NetHost ? NetHost->ip : kNone);
  PrintAddress(s, ",MASK=", NetHost ? NetHost->mask : kNone);
  PrintAddress(s, ",GATEWAY=", NetGateway ? NetGateway->ip : kNone);
}

// Going through 16 bits prints -1 as 65535 and not as a 32-bit number.
unsigned U16(int16_t v) { return unsigned(uint16_t(v)); }

// One item of command 25.
void QueryItem(int s, const KeywordRow& row) {
  // The answer uses the table's spelling, so a query for "broadcast" is answered as "BroadCast=".
  const char* key = row.key;
  switch (row.number) {
    case kBroadcast:
    case kBroadcastLong:
      TcpPrint(s, 0, "%s=%u", key, U16(bAcceptBroadcast));
      break;
    case kSystemTimeout:
    case kSystemTimeoutLong:
      TcpPrint(s, 0, "%s=%lu", key, static_cast<unsigned long>(ulSystemTimeout));
      break;
    case kSocketTimeout:
    case kSocketTimeoutLong:
      TcpPrint(s, 0, "%s=%lu", key, static_cast<unsigned long>(ulSocketTimeout));
      break;
    case kOpMode:
      TcpPrint(s, 0, "M=%u", U16(OpMode));
      break;
    case kEcho:
    case kEchoLong:
      TcpPrint(s, 0, "%s=%u", key, U16(EchoMode));
      break;
    case kEnd:
    case kEndLong:
      PrintEndChar(s, key);
      break;
    case kLed:
    case kLedLong:
      TcpPrint(s, 0, "%s=%u", key, U16(bLedControl));
      break;
    case kIdentity:
    case kIdentityQuery:
      PrintStoredIdentity(s);
      break;
    case kSocketCount:
    case kSocketCountLong:
      TcpPrint(s, 0, "%s=%u", key, U16(MaxSocket));
      break;
    case kName:
      TcpPrint(s, 0, "%s=KR52T%c", key, NameKR52T);
      break;
    case kAlias:
      TcpPrint(s, 0, "%s=%s", key, ModuleName);
      break;
    case kDhcp:
      TcpPrint(s, 0, "%s=%u", key, U16(bUseDhcp));
      break;
    case kUdp:
      TcpPrint(s, 0, "%s=%u", key, U16(bSupportUdp));
      break;
    case kRunningIdentity:
      PrintRunningIdentity(s);
      break;
    default:
      break;
  }
}

// Zero passes through unchanged; other values are raised to the minimum, so 5 becomes 30000 for
// the system time-out.
uint32_t Clamp(uint32_t v, uint32_t least) { return v != 0 && v < least ? least : v; }

void SetAlias(const char* value) {
  // The name is built in a zeroed copy, so a shorter alias leaves nothing of the old one behind.
  // Characters after the seventh are dropped.
  char name[kModuleNameLen + 1] = {};
  for (int i = 0; i < kModuleNameLen && !IsItemEnd(value[i]); ++i) name[i] = value[i];
  std::memcpy(ModuleName, name, sizeof name);
}

// A setting limited to 0..last; true when it was set.
bool SetChoice(int16_t* setting, int value, int last) {
  // A refused value leaves the setting alone, and the false result also keeps SaveIf from writing
  // to the EEPROM.
  if (value < 0 || value > last) return false;
  *setting = int16_t(value);
  return true;
}

// The same, from the value's first character.
bool SetDigit(int16_t* setting, char c, int last) { return c >= '0' && SetChoice(setting, c - '0', last); }

// The first character supplies the upper half of the byte and a missing one counts as 0, so a
// single digit lands in the upper half. The end is tested on v[0] before v[1] is read, which keeps
// an empty value from being read past its terminator.
uint8_t EndCharOf(const char* v) {
  int hi = IsItemEnd(v[0]) ? 0 : ascii_to_hex(v[0]);
  int lo = IsItemEnd(v[0]) || IsItemEnd(v[1]) ? 0 : ascii_to_hex(v[1]);
  return uint8_t(hi * 16 + lo);
}

struct SetState {
  int s;
  // Starts at 0 for each command, so items change only the running values until a SAVE item with a
  // non-zero number comes. Items placed before it are not stored.
  unsigned save;
};

// False when the save was due and the EEPROM did not take it.
bool SaveIf(const SetState& st, bool changed, int (*save)()) { return !(st.save && changed) || save() == 0; }

// One item of command 26, its value behind the "=": false ends the command.
// An item whose save failed answers ERROR in place of its value.
bool SetItem(SetState& st, const KeywordRow& row, char* item) {
  int s = st.s;
  // FindRow has already made sure that "=" follows the key, so the value starts one character
  // behind it.
  char* value = item + row.length + 1;
  bool stored = true;
  switch (row.number) {
    case kBroadcast:
    case kBroadcastLong:
      bAcceptBroadcast = int16_t(std::atoi(value));
      stored = SaveIf(st, true, TalmSaveAcceptBroadcast);
      break;
    case kSystemTimeout:
    case kSystemTimeoutLong:
      ulSystemTimeout = Clamp(uint32_t(std::atol(value)), kMinSystemTimeout);
      stored = SaveIf(st, true, TalmSaveSystemTimeout);
      break;
    case kSave:
      st.save = unsigned(std::atoi(value));
      TcpPrint(s, 0, "SAVE=%u", st.save);
      return true;
    case kSocketTimeout:
    case kSocketTimeoutLong:
      ulSocketTimeout = Clamp(uint32_t(std::atol(value)), kMinSocketTimeout);
      stored = SaveIf(st, true, TalmSaveSocketTimeout);
      break;
    case kOpMode:
      stored = SaveIf(st, SetChoice(&OpMode, std::atoi(value), 1), TalmSaveOpMode);
      break;
    case kEcho:
    case kEchoLong:
      stored = SaveIf(st, SetChoice(&EchoMode, std::atoi(value), 1), TalmSaveEchoMode);
      break;
    case kEnd:
    case kEndLong:
      EndChar = EndCharOf(value);
      stored = SaveIf(st, true, TalmSaveEndChar);
      // Must come before the answer below, because PrintEndChar shows EndStr and not EndChar.
      SetEndStr();
      break;
    case kLed:
    case kLedLong:
      stored = SaveIf(st, SetDigit(&bLedControl, value[0], 1), TalmSaveLedControl);
      break;
    case kIdentity:
      // The text is handed over from the key onwards, and false then ends the loop in TalmSetup,
      // so later items do not go through this switch.
      TcpPuts(s, 0, ProcessIpMaskGatewayMac(item) ? MsgOk : MsgError);
      return false;
    case kUdp:
      stored = SaveIf(st, SetDigit(&bSupportUdp, value[0], 2), TalmSaveSupportUdp);
      break;
    case kAlias:
      SetAlias(value);
      stored = SaveIf(st, true, TalmSaveModuleName);
      break;
    case kDhcp:
      stored = SaveIf(st, SetDigit(&bUseDhcp, value[0], 1), TalmSaveUseDhcp);
      break;
    default:
      return true;  // read-only keys
  }
  // The answer is read back from the variable and so shows what took effect: "S=5" answers
  // S=30000, and a refused "M=7" answers the mode still in use.
  if (stored)
    QueryItem(s, row);
  else
    TcpPuts(s, 0, MsgError);
  return true;
}

}  // namespace

int TalmReply(CmdPacket* p) {
  // The items start at offset 2, so a shorter packet holds none and gets no answer at all.
  if (p->length < 3) return 0;
  // The terminator goes one byte behind the data, so the packet's buffer needs room beyond its
  // length.
  p->data[p->length] = 0;
  int s = p->socket;
  TalmEchoHead(s, 25);
  const char* item = p->data + 2;
  // The comma is sent even when an item is unknown, which keeps the answers in the order of the
  // questions. With the defaults, "B,Q,M" gives B=0,,M=1.
  for (bool first = true;; first = false) {
    if (!first) TcpPuts(s, 0, ",");
    if (const KeywordRow* row = FindRow(item, false)) QueryItem(s, *row);
    item = NextItem(item);
    // Anything but a comma ends the list, and a comma with nothing behind it does not open another
    // item.
    if (*item != ',' || item[1] == 0) break;
    ++item;
  }
  TalmEchoTail(s);
  return 0;
}

int TalmSetup(CmdPacket* p) {
  int s = p->socket;
  // The shortest item is a one-letter key and its "=", which makes four characters. Unlike the
  // query, a shorter command is answered, with a 0 as its result.
  if (p->length < 4) {
    TalmEchoCmd(s, 26, 0);
    return 0;
  }
  p->data[p->length] = 0;
  TalmEchoHead(s, 26);
  SetState st{s, 0};
  char* item = p->data + 2;
  for (bool first = true;; first = false) {
    if (!first) TcpPuts(s, 0, ",");
    const KeywordRow* row = FindRow(item, true);
    // An unknown key or one without "=" is passed over and the next item is still handled; only a
    // false from SetItem stops the command.
    if (row && !SetItem(st, *row, item)) break;
    item = const_cast<char*>(NextItem(item));
    if (*item != ',' || item[1] == 0) break;
    ++item;
  }
  TalmEchoTail(s);
  return 0;
}
