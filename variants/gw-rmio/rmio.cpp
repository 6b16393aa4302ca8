/*
 * Exchanges CR-ended text lines with a remote module, the optional checksum being the low byte of
 * the character sum as two hex digits.
 */
#include "variants/gw-rmio/rmio.h"

#include "board/timebase.h"
#include "serial/com.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kCr = '\r';

bool validPort(int port) { return port >= 1 && port <= 8; }

}  // namespace

int SendCmdToRmio(int port, const char* cmd, int checksum) {
  if (!validPort(port)) return kComBadPort;
  uint8_t sum = 0;
  for (const char* c = cmd; *c; ++c) {
    ToCom(port, static_cast<uint8_t>(*c));
    // "#01" sums to 0x23 + 0x30 + 0x31 = 0x84, sent as "84".
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(*c));
  }
  if (checksum) {
    ToCom(port, kHex[sum / 16]);
    ToCom(port, kHex[sum % 16]);
  }
  ToCom(port, kCr);
  return 0;
}

int ReceiveResponseFromRmio_1(int port, char* buf, int size, uint32_t timeout, int checksum) {
  if (!validPort(port) || buf == nullptr || size < 1) return kComBadPort;
  uint32_t start = GetTimeTicks();
  int n = 0;
  uint8_t sum = 0;
  for (;;) {
    if (!IsCom(port)) {
      // The unsigned difference stays right when the tick counter wraps. On a timeout buf has no
      // ending zero.
      if (GetTimeTicks() - start > timeout) return kComTimeout;
      continue;
    }
    char c = static_cast<char>(ReadCom(port));
    if (c == kCr) break;
    if (c == 0 || n >= size - 1) continue;
    buf[n++] = c;
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  }
  buf[n] = 0;
  if (!checksum) return 0;
  if (n < 2) return kRmioBadChecksum;
  // The two digits were summed on arrival, so they are taken off before comparing.
  sum = static_cast<uint8_t>(sum - static_cast<uint8_t>(buf[n - 2]) - static_cast<uint8_t>(buf[n - 1]));
  return buf[n - 2] == kHex[sum / 16] && buf[n - 1] == kHex[sum % 16] ? 0 : kRmioBadChecksum;
}
