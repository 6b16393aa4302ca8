// Minimal management services until they land: HTTP and Telnet connections
// are read and dropped, the ping and the display do nothing.
#include "manage/display.h"
#include "manage/http.h"
#include "manage/ping.h"
#include "manage/telnet.h"
#include "manage/udpsearch.h"
#include "server/port10k.h"
#include "server/socktab.h"

namespace {
int DropInput(int s, int readable) {
  if (!readable) return 0;
  int n = recv(s, ReadUartChar, kMaxReceive, 0);
  if (n <= 0) RaskDisConnect(s);
  return n;
}
}  // namespace

int TalmHttp(int s, int readable) { return DropInput(s, readable); }
int TalmTelnet(int s, int readable) { return DropInput(s, readable); }
void CheckTelnetTimeout() {}
int16_t PingCnt;
void DoPing() {}
void ShowDhcpType() {}
void TalmDisplayLed() {}
