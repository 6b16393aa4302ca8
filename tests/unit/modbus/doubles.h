// Test doubles for what the gateway calls outside itself: serial ports that
// record what is queued, a socket send that records what is sent, the tunnel
// switch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake {

struct Sent {
  int socket;
  std::string bytes;
};

struct State {
  std::string port[9];  // what was queued on each serial port
  uint32_t baud[9];
  int format[9][3];
  int enabled[9];  // 1 in the tunnel, 0 out, -1 never touched
  std::vector<Sent> sent;
  int sendResult;  // 0: take all bytes
  bool serial;     // serial calls recorded, not passed on
  bool sockets;    // socket sends recorded, not passed on
};
extern State state;

// Quiet ports, default line settings, ports served; every call goes to the
// real code until a test turns the doubles on.
void reset(int ports, uint32_t baud = 115200);
// Serial calls and sends go to the real code again.
void off();
std::string bytes(std::initializer_list<int> b);

}  // namespace fake
