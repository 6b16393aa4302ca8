// Test doubles for the pieces that the gateway calls and that are not in the
// tree yet: an EEPROM block store, serial ports that record what is queued,
// a socket send that records what is sent.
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
  uint8_t eeprom[64][256];
  bool eepromFails;
  std::string port[9];  // what was queued on each serial port
  uint32_t baud[9];
  int format[9][3];
  int enabled[9];  // 1 in the tunnel, 0 out, -1 never touched
  std::vector<Sent> sent;
  int sendResult;  // 0: take all bytes
  int saved[8];    // TalmSaveComData calls per index
};
extern State state;

// Erased EEPROM, quiet ports, default line settings, ports served.
void reset(int ports);
std::string bytes(std::initializer_list<int> b);

}  // namespace fake
