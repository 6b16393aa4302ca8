#include "doubles.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "modbus/deps.h"

namespace fake {

State state;

void reset(int ports) {
  for (auto& p : state.port) p.clear();
  std::memset(state.baud, 0, sizeof state.baud);
  std::memset(state.format, 0, sizeof state.format);
  for (int& e : state.enabled) e = -1;
  state.sent.clear();
  state.sendResult = 0;
  for (auto& cs : ComData) cs = ComSetting{9600, 8, 0, 1, 0};
  port_no = static_cast<int16_t>(ports);
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

}  // namespace fake

using fake::state;

int GetComportNumber() { return 8; }
int printCom(int port, const char* fmt, ...) {
  char buf[160];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (port >= 1 && port <= 8) state.port[port] += buf;
  return n;
}
int ToComBufn(int port, const char* buf, int count) {
  if (port < 1 || port > 8 || buf == nullptr || count <= 0) return 0;
  state.port[port].append(buf, count);
  return count;
}
int SetBaudrate(int port, uint32_t baud) {
  state.baud[port] = baud;
  return 0;
}
int SetDataFormat(int port, int d, int p, int s) {
  state.format[port][0] = d;
  state.format[port][1] = p;
  state.format[port][2] = s;
  return 0;
}
int WaitTransmitOver(int) { return 0; }

int16_t port_no = 0;
int16_t Port9999 = 9999;
int16_t PortUser = 0;
int EnableCom(int port) {
  state.enabled[port] = 1;
  return 0;
}
int DisableCom(int port) {
  state.enabled[port] = 0;
  return 0;
}
int TalmSendSocket(int socket, const char* data, int length) {
  int n = state.sendResult != 0 ? state.sendResult : length;
  if (n > 0) state.sent.push_back({socket, std::string(data, n)});
  return n;
}

int32_t ACKDELAY = 2;
uint16_t GetTcpipLibVer() { return 0x011E; }
