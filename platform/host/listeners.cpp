/*
 * Maps firmware ports to host ports and reports the result on stderr. listener_host_port() adds
 * the configured offset, and announce_listener() names the service once it has a host port. Flags
 * shared by the functions tell start-up from normal running, which decides whether a port out of
 * range ends the program or just fails that listener.
 */
#include "platform/host/listeners.h"

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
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
  // Port 10001 is COM1 and 10035 is COM35.
  if (port > 10000 && port <= 10035) return "COM" + std::to_string(port - 10000) + " data port";
  return "TCP port " + std::to_string(port);
}

bool in_runner() { return !host_config().image.empty(); }

bool g_listener_opened = false;
bool g_started = false;

// Outgoing connections take their local ports from this range, listeners
// there can find theirs taken.
void warn_if_ephemeral(uint16_t host_port) {
  static bool said = false;
  int offset = host_config().port_offset;
  // If the file cannot be opened this empty range stays, and the test below returns without a
  // warning.
  int lo = 0, hi = -1;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
  if (said || offset == 0 || host_port < lo || host_port > hi) return;
  said = true;
  std::fprintf(stderr,
               "%s: warning: --port-offset %d puts listening ports inside the kernel's ephemeral port range %d-%d "
               "(port %u first), where an outgoing connection can take one of them; an offset that keeps them "
               "outside that range avoids it\n",
               host_config().image.c_str(), offset, lo, hi, unsigned(host_port));
}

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
  // Summed as int so that a large result shows up instead of wrapping: 10000 + 60000 gives 70000
  // and is refused.
  int host = port + offset;
  if (host <= 65535) {
    g_listener_opened = true;
    return host;
  }
  std::fprintf(stderr, "%s: the %s (%u) + port offset %d = %d is past 65535\n",
               in_runner() ? host_config().image.c_str() : "kit", service_name(udp, port).c_str(), unsigned(port),
               offset, host);
  // During start-up in the runner this ends the program with status 2; later, or outside it, the
  // caller gets -1.
  if (in_runner() && !g_started) throw ProgramExit{2};
  return -1;
}

void firmware_waits() {
  // A wait before the first successful port mapping does not count as started.
  if (g_listener_opened) g_started = true;
}

void announce_listener(bool udp, uint16_t firmware_port, uint16_t host_port, const std::string& where) {
  static std::set<std::pair<bool, uint16_t>> told;
  // Keyed by protocol and firmware port, so a listener that is reopened is not announced again.
  if (!in_runner() || !told.insert({udp, firmware_port}).second) return;
  std::fprintf(stderr, "%s: %s (%u) on %s\n", host_config().image.c_str(), service_name(udp, firmware_port).c_str(),
               unsigned(firmware_port), where.c_str());
  warn_if_ephemeral(host_port);
}

uint32_t broadcast_of(uint32_t bound) {
  if ((ntohl(bound) >> 24) == 127) return htonl(0x7FFFFFFF);
  return INADDR_BROADCAST;
}

}  // namespace vb
