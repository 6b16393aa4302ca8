#include "platform/host/listeners.h"

#include <cstdio>
#include <set>
#include <utility>

#include "platform/board.h"
#include "platform/host/config.h"

namespace vb {

namespace {

std::string service_name(bool udp, uint16_t port) {
  if (udp) return port == 52520 ? "UDP search and configuration" : "UDP port " + std::to_string(port);
  switch (port) {
    case 10000:
      return "command port";
    case 502:
      return "Modbus/TCP";
    case 80:
      return "HTTP setup page";
    case 23:
      return "Telnet console";
    case 9999:
      return "remote-module port";
  }
  if (port > 10000 && port <= 10035) return "COM" + std::to_string(port - 10000) + " data port";
  return "TCP port " + std::to_string(port);
}

bool in_runner() { return !host_config().image.empty(); }

bool g_listener_opened = false;
bool g_started = false;

}  // namespace

uint16_t unprivileged_port(uint16_t port) {
  static bool said = false;
  if (!said && in_runner())
    std::fprintf(stderr, "%s: ports below 1024 need privileges here: those listeners move to port + %u\n",
                 host_config().image.c_str(), unsigned(kUnprivilegedShift));
  said = true;
  return uint16_t(port + kUnprivilegedShift);
}

int listener_host_port(bool udp, uint16_t port) {
  int offset = host_config().port_offset;
  int host = port + offset;
  if (host <= 65535) {
    g_listener_opened = true;
    return host;
  }
  std::fprintf(stderr, "%s: the %s (%u) + port offset %d = %d is past 65535\n",
               in_runner() ? host_config().image.c_str() : "kit", service_name(udp, port).c_str(), unsigned(port),
               offset, host);
  if (in_runner() && !g_started) throw ProgramExit{2};
  return -1;
}

void firmware_waits() {
  if (g_listener_opened) g_started = true;
}

void announce_listener(bool udp, uint16_t firmware_port, const std::string& where) {
  static std::set<std::pair<bool, uint16_t>> told;
  if (!in_runner() || !told.insert({udp, firmware_port}).second) return;
  std::fprintf(stderr, "%s: %s (%u) on %s\n", host_config().image.c_str(), service_name(udp, firmware_port).c_str(),
               unsigned(firmware_port), where.c_str());
}

}  // namespace vb
