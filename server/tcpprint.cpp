#include "server/tcpprint.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "board/timebase.h"
#include "platform/kit/kit.h"
#include "server/socktab.h"

char TcpPrintBuf[kTcpPrintBufSize];
int16_t TcpPrintCount;
int16_t TcpPrintSocket = -1;

namespace {

constexpr uint32_t kRetryBoundMs = 200;
constexpr long kRetryWaitUs = 10000;

// Sends one chunk; a chunk the kit cannot take now is tried again for a
// short while before it is dropped.
int SendChunk(int s, const char* data, int len) {
  int r = TalmSendSocket(s, data, len);
  uint32_t start = GetTimeTicks();
  while ((r == NE_NOBUF || r == NE_TIMEDOUT) && GetTimeTicks() - start < kRetryBoundMs) {
    fd_set w;
    FD_ZERO(&w);
    FD_SET(s, &w);
    timeval limit{0, kRetryWaitUs};
    selectsocket(kMaxSocketCount, nullptr, &w, nullptr, &limit);
    r = TalmSendSocket(s, data, len);
  }
  return r;
}

void PutByte(char c) {
  TcpPrintBuf[TcpPrintCount++] = c;
  if (TcpPrintCount < kTcpPrintBufSize) return;
  TcpPrintCount = 0;
  SendChunk(TcpPrintSocket, TcpPrintBuf, kTcpPrintBufSize);
}

}  // namespace

void TcpPrintSelect(int s) {
  if (s == TcpPrintSocket) return;
  if (TcpPrintSocket >= 0) TcpFlush();
  TcpPrintSocket = int16_t(s);
}

int TcpFlush() {
  if (!TcpPrintCount) return 0;
  int n = TcpPrintCount;
  TcpPrintCount = 0;
  return SendChunk(TcpPrintSocket, TcpPrintBuf, n);
}

int TcpPrintPut(const char* bytes, int count) {
  for (int i = 0; i < count; ++i) PutByte(bytes[i]);
  return count;
}

int TcpPuts(int s, int flush, const char* text) {
  TcpPrintSelect(s);
  int n = 0;
  for (; text[n]; ++n) PutByte(text[n]);
  if (flush) TcpFlush();
  return n;
}

int TcpPrint(int s, int flush, const char* fmt, ...) {
  TcpPrintSelect(s);
  char local[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(local, sizeof local, fmt, ap);
  va_end(ap);
  if (n >= int(sizeof local)) {
    char* big = static_cast<char*>(std::malloc(size_t(n) + 1));
    if (big) {
      va_start(ap, fmt);
      std::vsnprintf(big, size_t(n) + 1, fmt, ap);
      va_end(ap);
      TcpPrintPut(big, n);
      std::free(big);
    }
  } else if (n > 0) {
    TcpPrintPut(local, n);
  }
  if (flush) TcpFlush();
  return n;
}
