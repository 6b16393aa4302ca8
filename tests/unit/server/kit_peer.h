// A real TCP connection through the kit for server tests: a host-side
// client socket and the kit socket that accepted it.
#pragma once

#include <string>

struct KitPeer {
  int kit_socket = -1;  // the accepted connection, as the firmware sees it
  int host_fd = -1;     // the client's end
  int listener = -1;

  bool open();
  void close();
  // Everything the client has received once what the kit sent has arrived,
  // up to `wait_ms` of quiet.
  std::string read(int wait_ms = 10);
  // Sends, and returns once the bytes have reached the kit's end.
  void write(const std::string& bytes);
  // The client ends the connection.
  void hang_up();
};
