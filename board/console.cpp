/*
 * Reads keys and puts out characters through software interrupts, sends debug text straight to an
 * I/O port, and splits command lines. The print functions format into fixed static buffers and
 * then send character by character. Both splitters fill the shared Argv and Argc with pointers
 * into the caller's line, so the line must outlive their use and the next split replaces the
 * result.
 */
#include "board/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/cpu.h"

char* Argv[kMaxArgs];
int Argc = 0;
int bLfMode = 0;

namespace {
constexpr char kDefaultDelimiters[] = " ,\r\t";
const char* delimiters = kDefaultDelimiters;
// Formatted texts are cut at 255 characters.
char print_buf[256];
char dprint_buf[256];
constexpr uint16_t kZeroFlag = 0x0040;

// vsnprintf returns the length of the uncut text, so 300 characters in a 256-byte buffer are
// reported as 255.
int format_into(char* buf, size_t size, const char* fmt, va_list ap) {
  int n = std::vsnprintf(buf, size, fmt, ap);
  if (n < 0) {
    buf[0] = 0;
    return 0;
  }
  return n >= int(size) ? int(size) - 1 : n;
}
}  // namespace

uint16_t Getch() {
  REGS r{};
  r.h.ah = 0x00;
  int86(0x16, &r, &r);
  return r.x.ax;
}

uint16_t Kbhit() {
  REGS r{};
  r.h.ah = 0x11;
  int86(0x16, &r, &r);
  if (r.x.flags & kZeroFlag) return 0;
  // A key word with a zero low byte comes back less one: 0x3B00 becomes 0x3AFF.
  return (r.x.ax & 0xFF) == 0 ? uint16_t(r.x.ax - 1) : r.x.ax;
}

uint8_t UngetchI(uint16_t key) {
  REGS r{};
  r.h.ah = 0x15;
  r.x.cx = key;
  int86(0x16, &r, &r);
  return r.h.al;
}

void Putch(char c) {
  REGS r{};
  if (c == '\n' && bLfMode) {
    r.h.al = '\r';
    int86(0x29, &r, &r);
  }
  r.h.al = uint8_t(c);
  int86(0x29, &r, &r);
}

int Puts(const char* s) {
  while (*s) Putch(*s++);
  return 0;
}

int Print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = format_into(print_buf, sizeof print_buf, fmt, ap);
  va_end(ap);
  Puts(print_buf);
  return n;
}

int DummyPrint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = format_into(print_buf, sizeof print_buf, fmt, ap);
  va_end(ap);
  return n;
}

void DPUTCH(char c) {
  while (!(inpw(0xFF82) & 0x0040)) {
  }
  // The cast keeps a negative char from sign-extending into the high byte of the port word.
  outpw(0xFF84, uint8_t(c));
}

void _dPuts(const char* s) {
  while (*s) DPUTCH(*s++);
}

int _dPrint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = format_into(dprint_buf, sizeof dprint_buf, fmt, ap);
  va_end(ap);
  _dPuts(dprint_buf);
  return n;
}

// Runs of delimiters count as one, so no argument is empty; tokens beyond kMaxArgs are dropped.
int CmdToArg(char* line) {
  Argc = 0;
  char* save = nullptr;
  char* tok = strtok_r(line, delimiters, &save);
  while (tok && Argc < kMaxArgs) {
    Argv[Argc++] = tok;
    tok = strtok_r(nullptr, delimiters, &save);
  }
  return Argc;
}

// Unlike CmdToArg, this keeps empty fields before a comma: "a,,b" gives three arguments.
int CsvStrToArg(char* line) {
  Argc = 0;
  if (!line) return 0;
  char* rest = line;
  char* comma;
  while (Argc < kMaxArgs && (comma = std::strchr(rest, ',')) != nullptr) {
    *comma = 0;
    Argv[Argc++] = rest;
    rest = comma + 1;
  }
  if (Argc < kMaxArgs && *rest) {
    // The last field ends at its first CR; an empty remainder is no field.
    if (char* cr = std::strchr(rest, '\r')) *cr = 0;
    if (*rest) Argv[Argc++] = rest;
  }
  return Argc;
}

void SetDelimiter(const char* d) {
  // Only the pointer is kept, so the caller's string must stay valid until the delimiters change
  // again.
  if (d) delimiters = d;
}

void ResetDelimiter() { delimiters = kDefaultDelimiters; }

int ascii_to_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}
