// DHCP replies to the client on the kit's frame engine: each message the
// client sends is answered with the next record as the BOOTP message (its
// transaction id and hardware address patched in unless the first byte
// says otherwise), as a broadcast frame; once the records run out, a valid
// server answers. A valid server's answer follows each record's, so a
// waiting client does not wait out its time-outs. Also a renewal and an
// expired lease. Afterwards the client still takes a valid lease.
#include <cstring>
#include <functional>

#include "net/dhcp.h"
#include "net/dm9000.h"
#include "net/hosttable.h"
#include "platform/host/config.h"
#include "platform/kit/frames.h"
#include "support.h"
#include "unit/net/eth_fixture.h"

namespace {

using ethtest::Bytes;

const uint8_t kMac[6] = {0x02, 0x4D, 0x47, 0x0A, 0x1B, 0x2C};
const uint8_t kServerMac[6] = {0x00, 0x50, 0x56, 0x01, 0x02, 0x03};
const uint8_t kServer[4] = {10, 9, 0, 1};
// The server the valid answers come from: the one a fuzzed message named
// in option 54 (so a client that took its offer gets its acknowledgement).
uint8_t g_server[4] = {10, 9, 0, 1};

// Option 54 of a message, when it has one.
bool ServerOf(const std::string& m, uint8_t* out) {
  for (size_t i = 240; i + 1 < m.size() && uint8_t(m[i]) != 255; i += m[i] == 0 ? 1 : 2 + uint8_t(m[i + 1])) {
    if (m[i] == 54 && m[i + 1] == 4 && i + 6 <= m.size()) {
      std::memcpy(out, m.data() + i + 2, 4);
      return true;
    }
  }
  return false;
}
const uint8_t kAllOnes[4] = {255, 255, 255, 255};
const uint8_t kOffered[4] = {10, 9, 0, 20};

Bytes Valid(const Bytes& request, uint8_t type) {
  Bytes m(240, 0);
  m[0] = 2, m[1] = 1, m[2] = 6;
  std::copy(request.begin() + 4, request.begin() + 8, m.begin() + 4);
  std::copy(kOffered, kOffered + 4, m.begin() + 16);
  std::copy(kMac, kMac + 6, m.begin() + 28);
  m[236] = 99, m[237] = 130, m[238] = 83, m[239] = 99;
  const Bytes opts = {53,  1,   type, 54, 4, g_server[0], g_server[1], g_server[2], g_server[3], 1,  4, 255,
                      255, 255, 0,    3,  4, 10,          9,           0,           254,         51, 4, 0,
                      0,   0,   100,  58, 4, 0,           0,           0,           40,          255};
  m.insert(m.end(), opts.begin(), opts.end());
  return m;
}

// The valid server's answer: an offer to a discovery, else an acknowledgement.
Bytes ValidFor(const Bytes& req) {
  for (size_t i = 240; i + 2 < req.size() && req[i] != 255; i += req[i] == 0 ? 1 : 2 + req[i + 1])
    if (req[i] == 53) return Valid(req, req[i + 2] == 1 ? 2 : 5);
  return Valid(req, 5);
}

struct Client {
  vb::Board board;
  vb::Rom rom{board};
  std::function<std::vector<Bytes>(const Bytes&)> server;

  Client() {
    rom.power_up();
    board.run_until(2100 * vb::kMs);
    vb::host_config() = vb::HostConfig{};
    vb::host_config().net = "slirp";
    kit::Ninit();
  }
  ~Client() {
    kit::Nterm();
    kit::frames::set_transmit(nullptr);
  }
  static kit::NetConfEntry& Local() { return kit::netconf[kit::nets[0].confix]; }
  void Start() {
    DHCPinterfaceStarted();  // no exchange of an earlier input goes on
    std::memset(Local().ip, 0, 4);
    std::memcpy(Local().eth, kMac, 6);
    NetHost = FindHostRow("KR90TS");
    NetGateway = FindHostRow("gateway");
    kit::frames::open_interface(kMac);
    kit::frames::set_transmit([this](const uint8_t* f, size_t n) {
      OnFrame(Bytes(f, f + n));
      return true;
    });
    bEthernetLinkOk = 1;
    DHCP_HostName[0] = 0;
    bDhcpUseDefaultHostName = 1;
    std::memset(&kit::nets[0].dhcp_server, 0, 4);
    kit::nets[0].lease_time = kit::nets[0].renew_time = kit::nets[0].lease_start = 0;
  }
  void Stop() { kit::frames::set_transmit(nullptr); }
  void OnFrame(const Bytes& f) {
    if (f.size() < 42 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 17 || f[36] != 0 || f[37] != 67) return;
    vb::Time at = vb::kMs;
    for (const Bytes& reply : server(Bytes(f.begin() + 42, f.end()))) Answer(reply, at++);
  }
  void Answer(const Bytes& reply, vb::Time at) {
    Bytes udp = {0, 67, 0, 68, uint8_t((reply.size() + 8) >> 8), uint8_t(reply.size() + 8), 0, 0};
    udp.insert(udp.end(), reply.begin(), reply.end());
    Bytes frame =
        ethtest::Eth(ethtest::kBroadcastMac, kServerMac, 0x0800, ethtest::Ip4(17, g_server, kAllOnes, 0, udp));
    board.schedule_in(at, [frame] { kit::frames::input(frame.data(), frame.size()); });
  }
  // A server that offers and acknowledges.
  void ServeValid() {
    server = [](const Bytes& req) { return std::vector<Bytes>{ValidFor(req)}; };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool reset = false;
  Client* c = &fuzz::Persistent<Client>(reset);
  fuzz::Records in(data, size);
  uint8_t setup = in.byte();
  c->Start();
  std::memcpy(g_server, kServer, 4);
  reset = !fuzz::Guarded([&] {
    if (setup & 6) {  // a lease first, then its renewal (or its end) is fuzzed
      c->ServeValid();
      FUZZ_CHECK(DHCPget(0, 0) > 0, "first lease");
      kit::nets[0].lease_start -= (setup & 4) ? 101000 : 50000;  // past T1, or past the lease
    }
    c->server = [&](const Bytes& req) {
      std::string rec;
      if (!in.next(&rec)) return std::vector<Bytes>{ValidFor(req)};
      ServerOf(rec, g_server);
      Bytes m(rec.begin(), rec.end());
      if (!(setup & 1) && m.size() >= 34) {
        std::copy(req.begin() + 4, req.begin() + 8, m.begin() + 4);
        std::copy(kMac, kMac + 6, m.begin() + 28);
      }
      return std::vector<Bytes>{m, ValidFor(req)};
    };
    DHCPget(0, 0);
    // A new lease from a valid server.
    std::memcpy(g_server, kServer, 4);
    std::memset(&kit::nets[0].dhcp_server, 0, 4);
    kit::nets[0].lease_time = kit::nets[0].renew_time = kit::nets[0].lease_start = 0;
    std::memset(c->Local().ip, 0, 4);
    c->ServeValid();
    int r = DHCPget(0, 0);
    FUZZ_CHECK(r > 0 && std::memcmp(c->Local().ip, kOffered, 4) == 0, std::to_string(r));
  });
  c->Stop();
  return 0;
}
