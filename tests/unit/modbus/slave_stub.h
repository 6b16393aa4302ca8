// A Modbus/TCP slave stand-in on a host socket: it listens on loopback, takes
// the master's connection and sends whatever a test scripts.
#pragma once

#include <string>

struct SlaveStub {
  int listener = -1;
  int conn = -1;
  int port = 0;

  bool listen();
  // Takes the master's pending connection; false when there is none.
  bool accept();
  // The bytes the master sent: waits for the first, then reads to 20 ms of
  // quiet.
  std::string take();
  void send(const std::string& bytes);
  // Ends the master's connection.
  void hang_up();
  void close();
};
