/*
 * Keeps the server's settings in global variables and moves them to and from block 0 of the
 * EEPROM. Switches are stored as one of two 16-bit markers and other values with a check byte, so
 * a read can reject a damaged record and leave the variable as it was. The start-up readers load
 * the variables, while the save routines write back what the variables hold at that moment.
 * TalmReadIp and TalmReadGateway can leave through longjmp after storing a default, so jumper must
 * have been set before they run. The text getters return static buffers that a later call
 * overwrites.
 */
#include "settings/eepsettings.h"

#include <cstdio>
#include <cstring>

#include "board/eeprom.h"
#include "board/lib.h"

namespace {

constexpr uint32_t kDefaultBaud = 9600;

// Adds the bytes modulo 256; the same sum serves the line-settings records and the complemented
// check byte.
uint8_t sum_of(const void* p, int n) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint8_t sum = 0;
  for (int i = 0; i < n; ++i) sum = uint8_t(sum + b[i]);
  return sum;
}

// Builds the check from the fields so that it can be evaluated at compile time. 9600 is 0x2580, so
// the sum is 0x80 + 0x25 + 8 + 0 + 1 = 174, the same as sum_of gives over the first seven bytes.
constexpr ComSetting default_com() {
  ComSetting c{kDefaultBaud, 8, 0, 1, 0};
  c.check = uint8_t((kDefaultBaud & 0xFF) + ((kDefaultBaud >> 8) & 0xFF) + ((kDefaultBaud >> 16) & 0xFF) +
                    (kDefaultBaud >> 24) + c.data_bits + c.parity + c.stop_bits);
  return c;
}

}  // namespace

ComSetting ComData[kComPorts] = {default_com(), default_com(), default_com(), default_com(),
                                 default_com(), default_com(), default_com(), default_com()};
char ModuleName[kModuleNameLen + 1];
int16_t EchoMode = 0;
int16_t bSupportUdp = 2;
int16_t bUseDhcp = 0;
int16_t OpMode = 1;
uint32_t ulSystemTimeout = 0;
uint8_t EndChar = 0;
char EndStr[3];
uint32_t ulSocketTimeout = kDefaultSocketTimeout;
int16_t bAcceptBroadcast = 0;
int16_t bLedControl = 1;
uint16_t ResetTimes;
uint32_t ulComPortBufferedDataTimeout[kComPorts];
IpAndMask host_ip;
IpAndMask gateway_ip;

// --- low-level access ------------------------------------------------------

int TalmSaveToEep(int addr, int n, const void* data) {
  // Writing is enabled only around this one transfer. The result is examined after protection is
  // back on, so a failed write does not leave the EEPROM open.
  EE_WriteEnable();
  int r = EE_MultiWrite(kEeBlockServer, addr, n, data);
  EE_WriteProtect();
  return r == 0 ? 0 : -1;
}

int TalmSaveBoolToEep(int addr, int flag) {
  uint16_t word = flag ? kEepTrue : kEepFalse;
  // The low byte goes first, so true is stored as 0x88, 0x77. TalmReadBoolFromEep puts the bytes
  // together in the same order.
  uint8_t b[2] = {uint8_t(word), uint8_t(word >> 8)};
  return TalmSaveToEep(addr, 2, b);
}

int TalmReadBoolFromEep(int addr, int16_t* out) {
  // A failed transfer and a word that is neither marker both cost one of the three tries. When all
  // fail, *out keeps its earlier value, which is how the defaults survive an EEPROM with no valid
  // record.
  for (int tries = 0; tries < 3; ++tries) {
    uint8_t b[2];
    if (EE_MultiRead(kEeBlockServer, addr, 2, b) != 0) continue;
    uint16_t word = uint16_t(b[0] | (b[1] << 8));
    if (word == kEepTrue || word == kEepFalse) {
      *out = word == kEepTrue ? 1 : 0;
      return 0;
    }
  }
  return -1;
}

int TalmSaveNbyteToEep(int addr, int n, const void* data) {
  // The check is the complement of the sum, so data and check together add up to 0xFF. A 2-byte
  // value of 2 has sum 2 and check 0xFD. Cells that are all zero add up to 0 and are rejected.
  uint8_t check = uint8_t(~sum_of(data, n));
  // The check byte is written even when the data write failed, and either failure makes the result
  // -1.
  int data_rc = TalmSaveToEep(addr, n, data);
  int check_rc = TalmSaveToEep(addr + n, 1, &check);
  return data_rc || check_rc ? -1 : 0;
}

int TalmReadNbyteFromEep(int addr, int n, void* out) {
  // The limit of 127 leaves room in buf for the check byte that follows the data.
  if (n < 1 || n > 127) return -1;
  uint8_t buf[128];
  for (int tries = 0; tries < 3; ++tries) {
    if (EE_MultiRead(kEeBlockServer, addr, n + 1, buf) != 0) continue;
    // The caller's variable is touched only after the sum has matched, so a bad record cannot
    // leave it half changed.
    if (sum_of(buf, n + 1) == 0xFF) {
      std::memcpy(out, buf, size_t(n));
      return 0;
    }
  }
  return -1;
}

// --- save and read pairs ---------------------------------------------------------

// A marker holds only true or false: a non-zero value reads back as 1.
int TalmSaveOpMode() { return TalmSaveBoolToEep(kEepOpMode, OpMode); }
int TalmReadOpMode() { return TalmReadBoolFromEep(kEepOpMode, &OpMode); }
int TalmSaveEchoMode() { return TalmSaveBoolToEep(kEepEchoMode, EchoMode); }
int TalmReadEchoMode() { return TalmReadBoolFromEep(kEepEchoMode, &EchoMode); }
int TalmSaveAcceptBroadcast() { return TalmSaveBoolToEep(kEepAcceptBroadcast, bAcceptBroadcast); }
int TalmReadAcceptBroadcast() { return TalmReadBoolFromEep(kEepAcceptBroadcast, &bAcceptBroadcast); }
int TalmSaveLedControl() { return TalmSaveBoolToEep(kEepLedControl, bLedControl); }
int TalmReadLedControl() { return TalmReadBoolFromEep(kEepLedControl, &bLedControl); }
int TalmSaveUseDhcp() { return TalmSaveBoolToEep(kEepUseDhcp, bUseDhcp); }
int TalmReadUseDhcp() { return TalmReadBoolFromEep(kEepUseDhcp, &bUseDhcp); }

int TalmSaveEndChar() { return TalmSaveNbyteToEep(kEepEndChar, 1, &EndChar); }
int TalmReadEndChar() { return TalmReadNbyteFromEep(kEepEndChar, 1, &EndChar); }
int TalmSaveSystemTimeout() { return TalmSaveNbyteToEep(kEepSystemTimeout, 4, &ulSystemTimeout); }
int TalmReadSystemTimeout() { return TalmReadNbyteFromEep(kEepSystemTimeout, 4, &ulSystemTimeout); }
int TalmSaveSocketTimeout() { return TalmSaveNbyteToEep(kEepSocketTimeout, 4, &ulSocketTimeout); }
int TalmReadSocketTimeout() { return TalmReadNbyteFromEep(kEepSocketTimeout, 4, &ulSocketTimeout); }
// Two value bytes and the check fill 202 to 204, directly below the DHCP marker at 205. A wider
// value would run into it.
int TalmSaveSupportUdp() { return TalmSaveNbyteToEep(kEepSupportUdp, 2, &bSupportUdp); }
int TalmReadSupportUdp() { return TalmReadNbyteFromEep(kEepSupportUdp, 2, &bSupportUdp); }
int TalmSaveModuleName() { return TalmSaveNbyteToEep(kEepModuleName, kModuleNameLen, ModuleName); }

int TalmReadModuleName() {
  int rc = TalmReadNbyteFromEep(kEepModuleName, kModuleNameLen, ModuleName);
  // The record holds seven characters without a terminator, so the zero is put back here whether
  // or not the read succeeded.
  ModuleName[kModuleNameLen] = 0;
  return rc;
}

// --- start-up readers --------------------------------------------------------------

void TalmReadSavedModeFromEep() {
  TalmReadOpMode();
  TalmReadEchoMode();
  // EndStr is derived from EndChar and has to be rebuilt when a stored value replaces it.
  if (TalmReadEndChar() == 0) SetEndStr();
  TalmReadAcceptBroadcast();
  TalmReadSystemTimeout();
  TalmReadSocketTimeout();
  TalmReadLedControl();
  TalmReadSupportUdp();
  TalmReadModuleName();
  TalmReadUseDhcp();
}

// The values 1 and 2 are codes for the pairs CR LF and LF CR, so neither can stand for the
// character itself. Any other value becomes a one-character string, and 0 gives an empty one.
void SetEndStr() {
  EndStr[2] = 0;
  if (EndChar == 1) {
    EndStr[0] = '\r';
    EndStr[1] = '\n';
  } else if (EndChar == 2) {
    EndStr[0] = '\n';
    EndStr[1] = '\r';
  } else {
    EndStr[0] = char(EndChar);
    EndStr[1] = 0;
  }
}

// The first two ports have a lower ceiling than the others: 230400 is refused for index 1 and
// accepted for index 2.
static bool baud_in_range(int index, uint32_t baud) {
  if (index < 2) return baud >= 2 && baud <= 115200;
  return baud >= 16 && baud <= 921600;
}

// A port whose record fails the transfer, the check or the rate range gets the default alone; the
// other ports keep their stored settings. The result is 0 in either case.
int TalmReadBaud() {
  for (int i = 0; i < kComPorts; ++i) {
    ComSetting rec;
    bool ok = EE_MultiRead(kEeBlockServer, kEepComData + kEepComStride * i, int(sizeof rec), &rec) == 0 &&
              rec.check == sum_of(&rec, 7) && baud_in_range(i, rec.baud);
    ComData[i] = ok ? rec : default_com();
  }
  return 0;
}

// The count is stored next to its complement. A count of 5 is held as 05 00 FA FF: the two words
// share no bit and together give 0xFFFF, so it is valid and becomes 6. Anything else restarts the
// count at 1.
void GetResetTimes() {
  uint8_t b[4];
  bool valid = false;
  uint16_t n = 0;
  if (EE_MultiRead(kEeBlockServer, kEepResetTimes, 4, b) == 0) {
    n = uint16_t(b[0] | (b[1] << 8));
    uint16_t c = uint16_t(b[2] | (b[3] << 8));
    valid = (n & c) == 0 && uint16_t(n | c) == 0xFFFF;
  }
  // The cast wraps 65535 to 0, which is stored as a valid count like any other.
  ResetTimes = valid ? uint16_t(n + 1) : 1;
  uint16_t inv = uint16_t(~ResetTimes);
  uint8_t out[4] = {uint8_t(ResetTimes), uint8_t(ResetTimes >> 8), uint8_t(inv), uint8_t(inv >> 8)};
  TalmSaveToEep(kEepResetTimes, 4, out);
}

// --- serial settings -------------------------------------------------------------------

int TalmSaveComData(int index) {
  // An index out of range returns 0, the same as a successful save.
  if (index < 0 || index >= kComPorts) return 0;
  ComSetting& c = ComData[index];
  // The check is refreshed here, so callers may change the fields of ComData without keeping it up
  // to date.
  c.check = sum_of(&c, 7);
  return TalmSaveToEep(kEepComData + kEepComStride * index, int(sizeof c), &c);
}

int WriteDefaultBaud(int index) {
  if (index < 0 || index >= kComPorts) return 0;
  ComData[index] = default_com();
  return TalmSaveComData(index);
}

// A rate of 0 counts as above 115200: no division by zero.
uint32_t SetDefaultBufferedDataTimeout(int index) {
  if (index < 0 || index >= kComPorts) return 0;
  uint32_t level = uint32_t(GetTriggerLevel(index));
  uint32_t factor = level == 1 ? 1 : level + 2;
  uint32_t baud = ComData[index].baud;
  uint32_t quotient = baud ? 115200u / baud : 0;
  // The 999 rounds the division up and the last 1 is added on top. At 9600 baud and level 8 the
  // quotient is 12 and the factor 10, so 10440 becomes 11 and the result is 12. Above 115200 the
  // quotient is 0 and the result is 1.
  uint32_t t = (quotient * factor * 87 + 999) / 1000 + 1;
  ulComPortBufferedDataTimeout[index] = t;
  return t;
}

// --- network identity at start-up -----------------------------------------------------

namespace {

constexpr uint8_t kDefaultIp[4] = {192, 168, 255, 1};
constexpr uint8_t kDefaultGateway[4] = {192, 168, 0, 1};
constexpr uint8_t kDefaultMask[4] = {255, 255, 0, 0};

// Restart taken for a value whose default was stored: an EEPROM that did not
// take it gets no second restart, the default is used from memory.
bool ip_restarted, mask_restarted, gateway_restarted;

// A usable value clears the flag and returns. The first unusable one stores the default and jumps
// to the restart point, so the call does not return. If the value is still unusable after that
// restart, the default is copied over it in memory.
void use_usable(uint8_t* value, const uint8_t* def, int (*store_default)(), bool& restarted) {
  if (Check4Bytes00FF(value) == 0) {
    restarted = false;
    return;
  }
  if (!restarted) {
    // The flag must be set before the jump, or a default that does not stick would restart without
    // end.
    restarted = true;
    store_default();
    longjmp(jumper, 1);
  }
  std::memcpy(value, def, 4);
}

}  // namespace

void TalmReadIp(IpAndMask* out) {
  uint8_t v[4] = {};
  // Starting from zeros makes an address that GetIp did not fill count as unusable.
  GetIp(v);
  use_usable(v, kDefaultIp, WriteDefaultIp, ip_restarted);
  std::memcpy(out->ip, v, 4);
  uint8_t m[4] = {};
  GetMask(m);
  use_usable(m, kDefaultMask, WriteDefaultMask, mask_restarted);
  std::memcpy(out->mask, m, 4);
}

void TalmReadGateway(IpAndMask* out) {
  uint8_t g[4] = {};
  uint8_t m[4] = {};
  GetGateway(g);
  GetMask(m);
  use_usable(g, kDefaultGateway, WriteDefaultGateway, gateway_restarted);
  // The mask shares its flag with TalmReadIp, so a restart already spent on it there is not
  // repeated here.
  use_usable(m, kDefaultMask, WriteDefaultMask, mask_restarted);
  std::memcpy(out->ip, g, 4);
  std::memcpy(out->mask, m, 4);
}

int Check4Bytes00FF(const void* four) {
  const auto* b = static_cast<const uint8_t*>(four);
  bool zeros = !b[0] && !b[1] && !b[2] && !b[3];
  bool ones = b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF;
  return zeros || ones ? -1 : 0;
}

int WriteDefaultIp() { return SetIp(kDefaultIp); }
int WriteDefaultGateway() { return SetGateway(kDefaultGateway); }
int WriteDefaultMask() { return SetMask(kDefaultMask); }

// --- text getters ---------------------------------------------------------------------

namespace {
char os_ver[30];
// Shared by the address, mask, gateway and MAC getters, so a result must be used or copied before
// the next of these calls. The longest text, the MAC, takes 17 characters and a zero.
char eep_text[20];

char* dotted(void (*get)(void*)) {
  uint8_t v[4] = {};
  get(v);
  std::snprintf(eep_text, sizeof eep_text, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
  return eep_text;
}
}  // namespace

char* GetOsVer() {
  const volatile uint8_t* rom = RomInfoBlock();
  std::snprintf(os_ver, sizeof os_ver, "%d.%d.%d(%d/%d/%d)", rom[kRomVer1], rom[kRomVer2], rom[kRomVer3],
                2000 + rom[kRomYear], rom[kRomMonth], rom[kRomDay]);
  return os_ver;
}

char* GetIpFromEep() { return dotted(GetIp); }
char* GetMaskFromEep() { return dotted(GetMask); }
char* GetGatewayFromEep() { return dotted(GetGateway); }

char* GetMacFromEep() {
  uint8_t e[6] = {};
  GetEid(e);
  std::snprintf(eep_text, sizeof eep_text, "%02x:%02x:%02x:%02x:%02x:%02x", e[0], e[1], e[2], e[3], e[4], e[5]);
  return eep_text;
}
