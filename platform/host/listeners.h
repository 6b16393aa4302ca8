// Where the firmware's listeners live on the host: the firmware's port plus
// the port offset, refused past 65535. A port below 1024 that
// this user may not bind moves up by kUnprivilegedShift (502 to 8502, 80 to
// 8080, 23 to 8023), clear of the module's other ports (9999, 10000 and up,
// 52520 and up); the runner says so once and names every listener as it opens.
#pragma once

#include <cstdint>
#include <string>

namespace vb {

constexpr uint16_t kUnprivilegedShift = 8000;

// The port a listener takes instead of `port` when binding it was refused
// for want of privileges; says so once.
uint16_t unprivileged_port(uint16_t port);

// The host port of a firmware listener on `port` (not 0): port plus
// --port-offset. One past 65535 is refused with a message naming it: while
// the firmware starts (until it first waits with a listener open) the runner
// ends the program with exit code 2; later the call gets -1.
int listener_host_port(bool udp, uint16_t port);
// The firmware waits for its sockets (a select): its start is over once a
// listener is open.
void firmware_waits();

// Reports (once per port, in the runner only) that the firmware's listener on
// `firmware_port` is reached at `where` ("127.0.0.1:10502"), host port
// `host_port`; the first one that --port-offset puts inside the kernel's
// ephemeral port range brings one warning.
void announce_listener(bool udp, uint16_t firmware_port, uint16_t host_port, const std::string& where);

// The broadcast address of the host interface of `bound` (network order):
// 127.255.255.255 on loopback, else 255.255.255.255.
uint32_t broadcast_of(uint32_t bound);

}  // namespace vb
