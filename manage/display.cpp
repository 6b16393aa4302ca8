/*
 * Rotates status pages over the five-digit display. TalmDisplayLed picks a page function by
 * LedPageGroup (0 network, 1 and 2 serial ports, 3 counters), and that function draws the page
 * numbered LedPageIndex. The last page of a group calls NextGroup, which returns the index to the
 * group's title page. The position lives in these globals between calls.
 */
#include "manage/display.h"

#include "board/display5.h"
#include "net/dm9000.h"
#include "net/hosttable.h"
#include "net/link.h"
#include "server/socktab.h"
#include "server/talm.h"
#include "settings/eepsettings.h"

int16_t LedPageGroup;
int16_t LedPageIndex;
int16_t LedNoClientYet = 1;

namespace {

constexpr int kCodeD = 13, kCodeC = 12;
constexpr uint8_t kSegH = 0x37, kSegPWithPoint = 0xE7;

void Digit(int d, int code, bool point = false) {
  if (point) {
    SHOW5DIGITLEDWITHDOT(d, code);
  } else {
    SHOW5DIGITLED(d, code);
  }
}

int FreeConnectionRecords() {
  int free = 0;
  // Stops at the smaller of the two limits, so a large MaxSocket cannot carry the scan beyond
  // kMaxSocketCount records.
  for (int s = 0; s < MaxSocket && s < kMaxSocketCount; ++s)
    if (connblo[s].use == 0) ++free;
  return free;
}

const uint8_t* RunningIp() {
  static const uint8_t none[4] = {};
  return NetHost ? NetHost->ip : none;
}

// One page of groups 1 and 2: false when the page is beyond the ports.
bool PortPage(int group) {
  int p = LedPageIndex;
  if (p > port_no) return false;
  // Pages count ports from 1 and ComData from 0. Index 0 never gets here because PortGroupPage
  // uses it for the title.
  const ComSetting& c = ComData[p - 1];
  if (group == 1) {
    ShowLedBaud(p, c.baud);
  } else {
    ShowLedDataFormat(p, c.data_bits, c.parity, c.stop_bits);
  }
  return true;
}

void NextGroup() {
  LedPageGroup = int16_t((LedPageGroup + 1) % 4);
  LedPageIndex = 0;
}

void NetworkGroupPage() {
  int p = LedPageIndex;
  if (p == 0) {
    ShowLedPage(1);
  } else if (p <= 4) {
    ShowLedIpByte(p, RunningIp()[p - 1]);
  } else if (p == 5) {
    ShowLedPortNumber(uint16_t(Port10000));  // a port above 32767 is still positive
  } else {
    ShowDhcpType();
    NextGroup();
    return;
  }
  ++LedPageIndex;
}

void PortGroupPage(int group) {
  if (LedPageIndex == 0) {
    ShowLedPage(group + 1);
  } else if (!PortPage(group)) {
    return;
  }
  // With two ports the indexes run 0 (title), 1, 2, and the group changes right after port 2 is
  // drawn.
  if (LedPageIndex >= port_no && LedPageIndex > 0) {
    NextGroup();
  } else {
    ++LedPageIndex;
  }
}

void CounterGroupPage() {
  switch (LedPageIndex) {
    case 0:
      ShowLedPage(4);
      break;
    case 1:
      ShowLedConnections(SocketConnected);
      break;
    case 2:
      ShowLedCounter(2, ResetTimes);
      break;
    case 3:
      ShowLedCounter(3, uint16_t(PacketInCnt));
      break;
    case 4:
      ShowLedCounter(4, 1);
      break;
    default:
      ShowLedCounter(5, Reset8019);
      NextGroup();
      return;
  }
  ++LedPageIndex;
}

}  // namespace

void ShowLedPage(int group) {
  for (int d = 1; d <= 4; ++d) Digit(d, group);
  Digit(5, group, true);
}

void ShowLedIpByte(int number, int value) {
  Digit(1, number, true);
  Digit(2, kCodeBlank);
  // Leading zeros are blanked but inner ones stay: 7 shows as a lone 7, 105 as 105.
  Digit(3, value < 100 ? kCodeBlank : value / 100 % 10);
  Digit(4, value < 10 ? kCodeBlank : value / 10 % 10);
  Digit(5, value % 10);
}

// Fills from the right. For 502, digit 5 gets 2, digit 4 gets 0, digit 3 gets 5, and digits 2 and
// 1 are blanked. The loop body runs at least once, so 7 appears as 07.
void ShowLedPortNumber(uint32_t number) {
  Digit(5, int(number % 10), true);
  number /= 10;
  int d = 4;
  do {
    Digit(d--, int(number % 10), true);
    number /= 10;
  } while (number && d >= 1);
  for (; d >= 1; --d) Digit(d, kCodeBlank, true);
}

// Shows the rate in hundreds, as digit 1 is taken by the port: 9600 appears as 96 and 115200 as
// 1152.
void ShowLedBaud(int port, uint32_t baud) {
  Digit(1, port, true);
  Digit(5, int(baud / 100 % 10));
  uint32_t rest = baud / 1000;
  int d = 4;
  do {
    Digit(d--, int(rest % 10));
    rest /= 10;
  } while (rest && d >= 2);
  for (; d >= 2; --d) Digit(d, kCodeBlank);
}

void ShowLedDataFormat(int port, int data_bits, int parity, int stop_bits) {
  Digit(1, port, true);
  Digit(2, kCodeBlank);
  Digit(3, data_bits >= 5 && data_bits <= 8 ? data_bits : kCodeMinus);
  Digit(4, parity >= 0 && parity <= 4 ? parity : kCodeMinus);
  Digit(5, stop_bits == 1 || stop_bits == 2 ? stop_bits : kCodeMinus);
}

void ShowLedConnections(int connections) {
  // Starts at 1 and drops to 0 at the first connection seen here; nothing in these pages raises it
  // again.
  if (connections) LedNoClientYet = 0;
  int free = FreeConnectionRecords();
  Digit(1, LedNoClientYet, true);
  Digit(2, free / 10 % 10);
  Digit(3, free % 10, true);
  Digit(4, connections / 10 % 10);
  Digit(5, connections % 10);
}

// Four digits remain beside the page number, so 12345 shows as 2345.
void ShowLedCounter(int page, uint16_t value) {
  Digit(1, page, true);
  Digit(2, value / 1000 % 10);
  Digit(3, value / 100 % 10);
  Digit(4, value / 10 % 10);
  Digit(5, value % 10);
}

void ShowDhcpType() {
  SHOW5DIGITLED(1, kCodeD);
  SHOW5DIGITLEDSEG(2, kSegH);
  SHOW5DIGITLED(3, kCodeC);
  SHOW5DIGITLEDSEG(4, kSegPWithPoint);
  SHOW5DIGITLED(5, bUseDhcp < 0 ? 2 : bUseDhcp);
}

void TalmDisplayLed() {
  switch (LedPageGroup) {
    case 0:
      NetworkGroupPage();
      break;
    case 1:
    case 2:
      PortGroupPage(LedPageGroup);
      break;
    default:
      CounterGroupPage();
  }
}
