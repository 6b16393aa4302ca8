// The wire behind the Ethernet controller model in the frame modes:
// --net slirp (a user-mode network from libslirp in this process: its DHCP
// server and gateway answer, the module's listeners are forwarded from --bind
// with --port-offset, and only frames to slirp's own network leave the
// module) or --net vde:URL (any libvdeplug URL: tap://NAME, vde:///switch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/eth_wire.h"

namespace vb {

struct HostConfig;

class NetWire : public EthWire {
 public:
  // Makes a listener of the module reachable from the host (slirp only):
  // TCP or UDP port `port` of the module from --bind at port + --port-offset.
  virtual void forward(bool udp, uint16_t port, uint32_t module_ip) {
    (void)udp;
    (void)port;
    (void)module_ip;
  }

  ~NetWire() override;

 protected:
  explicit NetWire(Board& board);
  // Every frame in either direction goes to the capture file when one is set.
  void capture(const uint8_t* frame, size_t len);
  // Frames from the network reach the receiver from a board event, never
  // from inside the model's own send_frame().
  void post(const uint8_t* frame, size_t len);

 private:
  Board& board_;
  FILE* capture_ = nullptr;
  std::vector<std::vector<uint8_t>> inbox_;
  uint64_t event_ = 0;
};

// The wire for cfg.net (and its capture file cfg.pcap, when set) ("slirp" or "vde:URL"); nullptr for "host". On
// failure prints why and returns nullptr with *error set.
std::unique_ptr<NetWire> make_net_wire(Board& board, const HostConfig& cfg, std::string* error);

// Checks a --net value: "" when it is good, else the problem.
std::string check_net_option(const std::string& value);

// The runner's filter on the module's frames into slirp: ARP, and IPv4 to
// slirp's own network (its host address 10.0.2.2 and the rest of 10.0.2.0/24
// but the name server) or DHCP broadcasts; nothing else leaves.
bool slirp_may_send(const uint8_t* frame, size_t len);

}  // namespace vb
