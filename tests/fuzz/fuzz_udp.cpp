// The UDP search and configuration service (port 52520): any datagram, the
// search and the configure request addressed to the module's own MAC; and
// the IP=, MASK=, GATEWAY=, MAC= words (a record starting with byte 1). Every
// reply is one line of the service; a search is still answered afterwards.
// (The reply is built in the receive buffer, so the bytes behind a
// datagram are filled, not poisoned.)
#include <cstdio>
#include <memory>

#include "manage/udpsearch.h"
#include "net_board.h"

namespace {

bool g_reset = false;
constexpr int kUdp = 7;

void CheckReply(const std::string& r) {
  FUZZ_CHECK(r.rfind("MOLVENKR52T,8", 0) == 0 && r.size() >= 2 && r.compare(r.size() - 2, 2, "\r\n") == 0, r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::NetBoard& b = fuzz::Persistent<fuzz::NetBoard>(g_reset);
  b.Reset();
  SetEid(fuzz::kMac);
  fuzz::Served& udp = fuzz::Serve(kUdp);
  udp.poison = false;  // the reply is built in the receive buffer
  UdpSocket = kUdp;
  SocketType[kUdp] = 1;
  fuzz::Records in(data, size);
  g_reset = !fuzz::Guarded([&] {
    std::string rec;
    while (in.next(&rec)) {
      if (rec.size() > 1 && rec[0] == 1) {  // the address words of the command port's commands
        std::unique_ptr<char[]> text(new char[rec.size()]);
        std::memcpy(text.get(), rec.data() + 1, rec.size() - 1);
        text[rec.size() - 1] = 0;
        ProcessIpMaskGatewayMac(text.get());
        continue;
      }
      udp.in.push_back(rec);
      DoUdp();
      fuzz::Unpoison();
      udp.in.clear();
    }
    for (const auto& r : udp.datagrams) CheckReply(r);
    udp.datagrams.clear();
    udp.in.push_back("MOLVENKR52T,00,\r\n");
    DoUdp();
    fuzz::Unpoison();
    FUZZ_CHECK(udp.datagrams.size() == 1, "no reply to a search");
    CheckReply(udp.datagrams[0]);
    uint8_t mac[6];  // the stored one (the address words may have changed it)
    GetEid(mac);
    char want[32];
    std::snprintf(want, sizeof want, "MAC=%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    FUZZ_CHECK(udp.datagrams[0].find(want) != std::string::npos, udp.datagrams[0]);
  });
  UdpSocket = -1;
  SocketType[kUdp] = 0;
  fuzz::StopServing();
  return 0;
}
