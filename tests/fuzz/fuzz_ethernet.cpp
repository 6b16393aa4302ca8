// Ethernet frames through the controller model, the driver's receive path
// and its filters (broadcast, MAC, IP, UDP port, DHCP mode; set by the
// first byte), the kit's link module and the frame engine, with a UDP
// socket on 52520 and a listener on 502. Each record is one frame, as the
// model receives it from the wire or raw in its memory with a status byte.
// Every buffer comes back to the pool (within the 2 s a frame may wait for
// its address), and a datagram to the socket still arrives afterwards.
#include <cstring>

#include "platform/host/config.h"
#include "platform/kit/kit_api.h"
#include "support.h"
#include "unit/net/eth_fixture.h"

namespace {

using ethtest::Bytes;

struct Eth : fuzz::Fixture<ethtest::EthFixture> {
  int udp = -1, tcp = -1;
  int free_at_start = 0;
  Eth() {
    vb::host_config() = vb::HostConfig{};
    vb::host_config().net = "slirp";
    Start();
    nets[0].link = &ussEthernetTable;  // the kit's own screen: frames go to the engine
    udp = kit::socket(kit::kAfInet, kit::kSockDgram, 0);
    kit::sockaddr_in a{};
    a.sin_family = kit::kAfInet;
    a.sin_port = uint16_t(52520 >> 8 | (52520 & 0xFF) << 8);
    kit::bind(udp, reinterpret_cast<kit::sockaddr*>(&a), sizeof a);
    long on = 1;
    kit::ioctlsocket(udp, kit::kFionbio, &on);
    tcp = kit::socket(kit::kAfInet, kit::kSockStream, 0);
    a.sin_port = uint16_t(502 >> 8 | (502 & 0xFF) << 8);
    kit::bind(tcp, reinterpret_cast<kit::sockaddr*>(&a), sizeof a);
    kit::listen(tcp, 2);
    Run(10 * vb::kMs);
    free_at_start = FreeBuffers();
  }
  ~Eth() { TearDown(); }
  void Filters(uint8_t setup) {
    IpFilter_ClearAll();
    MacFilterNumber = UdpPortFilterNumber = 0;
    bAcceptBroadcast = setup & 1;
    if (setup & 2) AddMacFilter(ethtest::kPeerMac);
    if (setup & 4) {
      const uint8_t net[4] = {192, 168, 1, 0}, mask[4] = {255, 255, 255, 0};
      IpFilter_Add(net, mask);
    }
    if (setup & 8) AddUdpPortFilter(52520);
    bInDHCP = (setup & 16) ? 1 : 0;
  }
  void Drain() {
    char buf[1600];
    while (kit::recv(udp, buf, sizeof buf, 0) > 0) {
    }
  }
};

bool g_reset = false;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Eth& e = fuzz::Persistent<Eth>(g_reset);
  fuzz::Records in(data, size);
  e.Filters(in.byte());
  g_reset = !fuzz::Guarded([&] {
    std::string rec;
    while (in.next(&rec)) {
      if (rec.empty()) continue;
      Bytes frame(rec.begin() + 1, rec.end());
      uint8_t how = uint8_t(rec[0]);
      if (how & 1) {
        frame.insert(frame.end(), 4, 0xCC);  // CRC
        e.eth->inject_raw(1, uint8_t(how >> 1), uint16_t(frame.size()), frame);
      } else {
        e.eth->inject(frame);
      }
      e.Run(vb::Time(1 + how % 4) * vb::kMs);
    }
    e.Run(20 * vb::kMs);
    e.Drain();
    // A frame waiting for its address to be resolved holds its buffer up
    // to 2 s.
    for (int i = 0; i < 130 && e.FreeBuffers() != e.free_at_start; ++i) e.Run(20 * vb::kMs);
    FUZZ_CHECK(e.FreeBuffers() == e.free_at_start,
               std::to_string(e.FreeBuffers()) + " free of " + std::to_string(e.free_at_start));
    // A datagram to the socket still arrives.
    e.Filters(0);
    e.eth->inject(e.UdpTo(e.Mac(), ethtest::kLocalIp, 52520));
    e.Run(5 * vb::kMs);
    char buf[64];
    int n = kit::recv(e.udp, buf, sizeof buf, 0);
    FUZZ_CHECK(n == 18, std::to_string(n));
  });
  return 0;
}
