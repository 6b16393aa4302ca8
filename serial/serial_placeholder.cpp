// Minimal COM1 text output until the COM1 driver lands: start-up errors go to the
// board's debug printer.
#include <cstdarg>
#include <cstdio>

#include "board/console.h"
#include "serial/com1.h"

int printCom_1(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  _dPuts(buf);
  return n;
}
