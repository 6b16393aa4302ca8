// A real Modbus/TCP peer for the unit tests: a host client connected to a
// connection that the TCP/IP kit accepted. What the firmware sends on the
// kit socket is read back from the host side.
#pragma once

#include <string>

struct ModbusPeer {
  int listener = -1;
  int socket = -1;  // the kit's socket of the connection
  int client = -1;  // the host's end

  void open();
  void close();
  // What arrived at the host end since the last call; a marker sent through
  // the kit behind it tells where the firmware's output ends.
  std::string drain();
  // Kit socket and host end of a second connection.
  int connect(int* hostEnd);
};
