/*
 * Gathers formatted replies in one buffer shared by all clients and sends it when it is full, when
 * it is flushed, or when another socket is selected. TcpPrintSocket names the socket that owns the
 * waiting bytes. TcpPrint splits its format string itself and hands each conversion to the
 * standard formatter through PutOne, whose output goes byte by byte through PutByte. Text printed
 * without flush stays in the buffer until one of those three events.
 */
#include "server/tcpprint.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "board/timebase.h"
#include "platform/cpu.h"
#include "platform/kit/kit.h"
#include "server/socktab.h"

char TcpPrintBuf[kTcpPrintBufSize];
int16_t TcpPrintCount;
// -1 means that no socket has been selected yet, so the first selection has nothing to flush.
int16_t TcpPrintSocket = -1;

namespace {

constexpr uint32_t kRetryBoundMs = 200;
constexpr long kRetryWaitUs = 10000;

// Sends one chunk; a chunk the kit cannot take now is tried again for a
// short while before it is dropped.
int SendChunk(int s, const char* data, int len) {
  int r = TalmSendSocket(s, data, len);
  uint32_t start = GetTimeTicks();
  // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it is
  // 32. Success or any other error ends the loop at once.
  while ((r == NE_NOBUF || r == NE_TIMEDOUT) && GetTimeTicks() - start < kRetryBoundMs) {
    fd_set w;
    FD_ZERO(&w);
    FD_SET(s, &w);
    // Waits up to 10 ms for the socket to become writable. The set and the limit are rebuilt each
    // round because select may change them.
    timeval limit{0, kRetryWaitUs};
    selectsocket(kMaxSocketCount, nullptr, &w, nullptr, &limit);
    r = TalmSendSocket(s, data, len);
  }
  return r;
}

void PutByte(char c) {
  TcpPrintBuf[TcpPrintCount++] = c;
  if (TcpPrintCount < kTcpPrintBufSize) return;
  // Reset whatever the send returns, so the index stays inside the buffer and a chunk that fails
  // is dropped.
  TcpPrintCount = 0;
  SendChunk(TcpPrintSocket, TcpPrintBuf, kTcpPrintBufSize);
}

// Formats one conversion (spec is "%...x") into the print buffer; returns
// its character count.
int PutOne(const char* spec, ...) __attribute__((format(printf, 1, 2)));
int PutOne(const char* spec, ...) {
  char local[512];
  va_list ap;
  va_start(ap, spec);
  int n = std::vsnprintf(local, sizeof local, spec, ap);
  va_end(ap);
  // vsnprintf returns the full length even when it cuts the text, so 512 or more means that the
  // local copy is incomplete. The text is then formatted again on the heap, with a fresh va_start
  // because the first pass used up the arguments. If malloc fails, nothing is printed.
  if (n >= int(sizeof local)) {
    char* big = static_cast<char*>(std::malloc(size_t(n) + 1));
    if (!big) return 0;
    va_start(ap, spec);
    std::vsnprintf(big, size_t(n) + 1, spec, ap);
    va_end(ap);
    TcpPrintPut(big, n);
    std::free(big);
  } else if (n > 0) {
    TcpPrintPut(local, n);
  }
  return n > 0 ? n : 0;
}

// The parts of one conversion: flags, width and precision as text (a "*"
// already replaced by its argument), the length modifier and the letter.
struct Conversion {
  char head[48];  // "%", flags, width, precision
  char length[3];
  char letter;
};

// A width or precision into out (at most up to end); a "*" takes its
// argument.
const char* ParseNumber(const char* f, char*& out, const char* end, va_list& ap) {
  if (*f == '*') {
    size_t room = size_t(end - out);
    // "%*d" with the argument 5 becomes "%5d". snprintf reports the length it wanted, so the
    // advance is capped at room - 1 to stay inside the head.
    int k = std::snprintf(out, room, "%d", va_arg(ap, int));
    if (k > 0 && room > 0) out += std::min(size_t(k), room - 1);
    return f + 1;
  }
  // Digits that no longer fit are still skipped, so parsing goes on at the right character.
  for (; *f >= '0' && *f <= '9'; ++f)
    if (out < end - 1) *out++ = *f;
  return f;
}

const char* ParseConversion(const char* f, Conversion& c, va_list& ap) {
  char* out = c.head;
  const char* end = c.head + sizeof c.head - 1;
  *out++ = '%';
  while (*f && std::strchr("-+ #0", *f) && out < end) *out++ = *f++;
  f = ParseNumber(f, out, end, ap);
  if (*f == '.' && out < end) {
    *out++ = *f++;
    f = ParseNumber(f, out, end, ap);
  }
  *out = 0;
  size_t n = 0;
  while (*f && std::strchr("hlLqjzt", *f) && n < 2) c.length[n++] = *f++;
  c.length[n] = 0;
  c.letter = *f;
  // At the end of the format the pointer stays on the terminator with letter 0, so a lone '%' at
  // the end prints nothing and the loop in TcpPrint stops.
  return *f ? f + 1 : f;
}

// One conversion with its argument, formatted as the standard formatter
// does; "%Fp" is a far pointer as segment:offset.
int PutConversion(const Conversion& c, va_list& ap) {
  // The list comes by reference, so each va_arg here also advances it for the caller. The type
  // taken must match the rebuilt spec, or this and all later arguments are misread.
  char spec[64];
  std::snprintf(spec, sizeof spec, "%s%s%c", c.head, c.length, c.letter);
  const std::string_view len = c.length;
  switch (c.letter) {
    case 'd':
    case 'i':
      if (len == "ll" || len == "q") return PutOne(spec, va_arg(ap, long long));
      if (len == "l") return PutOne(spec, va_arg(ap, long));
      if (len == "z" || len == "j" || len == "t") return PutOne(spec, va_arg(ap, long));
      // char and short arguments arrive promoted to int; the "h" or "hh" kept in the spec narrows
      // them when they are printed.
      return PutOne(spec, va_arg(ap, int));
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      if (len == "ll" || len == "q") return PutOne(spec, va_arg(ap, unsigned long long));
      if (len == "l" || len == "z" || len == "j" || len == "t") return PutOne(spec, va_arg(ap, unsigned long));
      return PutOne(spec, va_arg(ap, unsigned));
    case 'c':
      return PutOne(spec, va_arg(ap, int));
    case 's':
      return PutOne(spec, va_arg(ap, const char*));
    case 'p':
      return PutOne(spec, va_arg(ap, void*));
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (len == "L") return PutOne(spec, va_arg(ap, long double));
      return PutOne(spec, va_arg(ap, double));
    case 'n':
      // Takes the pointer off the list to keep later arguments aligned, but writes nothing through
      // it.
      va_arg(ap, void*);
      return 0;
    case '%':
      return PutOne("%%");
    default:
      return 0;
  }
}

}  // namespace

void TcpPrintSelect(int s) {
  if (s == TcpPrintSocket) return;
  // The waiting text belongs to the previous socket and must leave before the owner changes, or it
  // would go to the wrong client.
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
  va_list ap;
  va_start(ap, fmt);
  int n = 0;
  for (const char* f = fmt; *f;) {
    if (*f != '%') {
      const char* text = f;
      while (*f && *f != '%') ++f;
      n += TcpPrintPut(text, int(f - text));
      continue;
    }
    Conversion c{};
    const char* next = ParseConversion(f + 1, c, ap);
    // 'F' is also a floating-point letter, so "%F" directly followed by a literal 'p' is taken as
    // a far pointer.
    if (c.letter == 'F' && *next == 'p' && !c.length[0]) {
      void* p = va_arg(ap, void*);
      // The head becomes a string conversion so that flags and width apply to the whole address:
      // "%12Fp" pads the nine characters of segment:offset with three spaces.
      std::snprintf(c.head + std::strlen(c.head), sizeof c.head - std::strlen(c.head), "s");
      char text[16];
      std::snprintf(text, sizeof text, "%04X:%04X", FP_SEG(p), FP_OFF(p));
      n += PutOne(c.head, text);
      ++next;
    } else {
      n += PutConversion(c, ap);
    }
    f = next;
  }
  va_end(ap);
  if (flush) TcpFlush();
  return n;
}
