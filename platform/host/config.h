// The runner's board options, as the device models and backends read them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vb {

struct HostConfig {
  std::string image;                 // e.g. "gw-pab4"
  std::string state_dir = "gw-state";
  std::string console = "stdio";     // stdio | none
  std::string board;                 // profile name, "" for the image's default
  std::string bind = "127.0.0.1";    // listening address of the kit
  int port_offset = 0;               // added to every port the firmware listens on
  std::map<std::string, std::string> maps;  // --map ADDR=HOSTADDR for outgoing connections
  std::map<int, std::string> com;    // --com N=pty|none|/dev/... (default pty)
  std::string net = "host";         // --net host|slirp|vde:URL: the controller model's wire
  std::string pcap;                 // --pcap FILE: every frame on that wire, for tests and debugging
  bool test_run = false;             // refuse outgoing destinations outside loopback
  std::string ioboard;               // --ioboard: expansion board, "none", or "" for the image's own
  std::vector<std::string> firmware_args;  // the "/" switches, untouched
};

// The configuration of this process (set by the runner; tests fill it too).
HostConfig& host_config();

}  // namespace vb
