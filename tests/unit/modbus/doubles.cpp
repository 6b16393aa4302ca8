/*
 * Records the gateway's serial calls and socket sends in one shared state, or passes them on to
 * the real functions. state.serial decides for the port functions and state.sockets for the send,
 * looked up on each call. reset clears the record and turns both switches off, so a test turns
 * them on after it.
 */
#include "doubles.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "modbus/deps.h"
#include "server/comport.h"

namespace fake {

State state;

void reset(int ports, uint32_t baud) {
  for (auto& p : state.port) p.clear();
  std::memset(state.baud, 0, sizeof state.baud);
  std::memset(state.format, 0, sizeof state.format);
  for (int& e : state.enabled) e = -1;
  for (auto& e : _ComEnableStatus) e = -1;  // never touched
  state.sent.clear();
  state.sendResult = 0;
  for (auto& cs : ComData) cs = ComSetting{baud, 8, 0, 1, 0};
  port_no = static_cast<int16_t>(ports);
  state.serial = state.sockets = false;
}

void off() { state.serial = state.sockets = false; }

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  // One char per value, zeros included, so a frame with 0x00 bytes keeps its full length.
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

}  // namespace fake

using fake::state;

// The unit-test binary is linked with --wrap for these calls (tests/CMakeLists.txt):
// while a Modbus test has the doubles on, they record; otherwise they pass the
// call on to the real serial interface and socket table.
#define WRAP(name) __wrap_##name
#define REAL(name) __real_##name

extern "C" {
// These are mangled C++ names, as _Z11SetBaudrateij for SetBaudrate(int, unsigned int), and extern
// "C" keeps them from being mangled again. Changing a real function's parameter types changes its
// symbol, so the name here must follow.
int REAL(_Z16GetComportNumberv)();
int REAL(_Z8printComiPKcz)(int port, const char* fmt, ...);
int REAL(_Z9ToComBufniPKci)(int port, const char* buf, int count);
int REAL(_Z11SetBaudrateij)(int port, uint32_t baud);
int REAL(_Z13SetDataFormatiiii)(int port, int d, int p, int s);
int REAL(_Z16WaitTransmitOveri)(int port);
int REAL(_Z9EnableComi)(int port);
int REAL(_Z10DisableComi)(int port);
int REAL(_Z14TalmSendSocketiPKci)(int socket, const char* data, int length);

int WRAP(_Z16GetComportNumberv)() { return state.serial ? 8 : REAL(_Z16GetComportNumberv)(); }

int WRAP(_Z8printComiPKcz)(int port, const char* fmt, ...) {
  char buf[160];
  va_list ap;
  va_start(ap, fmt);
  // The arguments cannot be handed on to another variadic function, so the text is formatted here
  // and passed on through "%s", which keeps a percent sign in it literal. At most 159 characters
  // are kept.
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (!state.serial) return REAL(_Z8printComiPKcz)(port, "%s", buf);
  if (port >= 1 && port <= 8) state.port[port] += buf;
  return n;
}

int WRAP(_Z9ToComBufniPKci)(int port, const char* buf, int count) {
  if (!state.serial) return REAL(_Z9ToComBufniPKci)(port, buf, count);
  if (port < 1 || port > 8 || buf == nullptr || count <= 0) return 0;
  state.port[port].append(buf, count);
  return count;
}

int WRAP(_Z11SetBaudrateij)(int port, uint32_t baud) {
  if (!state.serial) return REAL(_Z11SetBaudrateij)(port, baud);
  if (port >= 0 && port <= 8) state.baud[port] = baud;
  return 0;
}

int WRAP(_Z13SetDataFormatiiii)(int port, int d, int p, int s) {
  if (!state.serial) return REAL(_Z13SetDataFormatiiii)(port, d, p, s);
  if (port < 0 || port > 8) return 0;
  state.format[port][0] = d;
  state.format[port][1] = p;
  state.format[port][2] = s;
  return 0;
}

int WRAP(_Z16WaitTransmitOveri)(int port) { return state.serial ? 0 : REAL(_Z16WaitTransmitOveri)(port); }

int WRAP(_Z9EnableComi)(int port) {
  if (!state.serial) return REAL(_Z9EnableComi)(port);
  if (port >= 0 && port <= 8) state.enabled[port] = 1;
  return 0;
}

int WRAP(_Z10DisableComi)(int port) {
  if (!state.serial) return REAL(_Z10DisableComi)(port);
  if (port >= 0 && port <= 8) state.enabled[port] = 0;
  return 0;
}

int WRAP(_Z14TalmSendSocketiPKci)(int socket, const char* data, int length) {
  if (!state.sockets) return REAL(_Z14TalmSendSocketiPKci)(socket, data, length);
  // A negative sendResult is returned with nothing recorded; a positive one records and reports
  // just that many bytes.
  int n = state.sendResult != 0 ? state.sendResult : length;
  if (n > 0) state.sent.push_back({socket, std::string(data, n)});
  return n;
}
}
