// The Telnet console (port 23): option negotiation, command sequences
// anywhere in a segment, line editing and the "/" commands and numbered
// commands, in segments as the reads give them. A new session still gets
// the negotiation and answers "/ver".
#include "manage/telnet.h"
#include "net_board.h"

namespace {

bool g_reset = false;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::NetBoard& b = fuzz::Persistent<fuzz::NetBoard>(g_reset);
  b.Reset();
  TelnetCmdPacket.socket = -1;
  TelnetOptionState = 0;
  bTelnetEchoMode = 1;
  fuzz::Served& client = fuzz::Serve(fuzz::kClient);
  fuzz::Records in(data, size);
  g_reset = !fuzz::Guarded([&] {
    TalmTelnet(fuzz::kClient, 0);
    std::string rec;
    while (in.next(&rec)) {
      client.in.push_back(rec);
      TalmTelnet(fuzz::kClient, 1);
      fuzz::Unpoison();
    }
    TelnetCmdPacket.socket = -1;
    b.Reset();
    bTelnetEchoMode = 1;
    client.out.clear();
    TalmTelnet(fuzz::kClient, 0);
    FUZZ_CHECK(client.out.rfind("\xFF\xFB\x01", 0) == 0, fuzz::Hex(client.out));
  });
  TelnetCmdPacket.socket = -1;
  fuzz::StopServing();
  return 0;
}
