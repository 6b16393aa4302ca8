// The command port (10000): segments as the connection's reads give them,
// every command 00 to 37 as text, the keyword commands 25 and 26, and the
// download blocks of 33 after a "33load". The module still answers
// command 22 afterwards.
#include "manage/filecmd.h"
#include "net_board.h"
#include "server/netcmds.h"

namespace {

bool g_reset = false;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::NetBoard& b = fuzz::Persistent<fuzz::NetBoard>(g_reset);
  b.Reset();
  LoadFileSocket = -1;
  LoadFileState = 0;
  DownloadBlockNo = 0;
  fuzz::Served& client = fuzz::Serve(fuzz::kClient);
  fuzz::Records in(data, size);
  g_reset = !fuzz::Guarded([&] {
    std::string rec;
    while (in.next(&rec)) {
      client.in.push_back(rec);
      DoPort10K(fuzz::kClient);
      fuzz::Unpoison();
    }
    TalmLoadFileRelease(fuzz::kClient);
    b.Reset();
    client.out.clear();
    client.in.push_back("22\r");
    DoPort10K(fuzz::kClient);
    fuzz::Unpoison();
    FUZZ_CHECK(client.out.rfind("v", 0) == 0, fuzz::Hex(client.out));
  });
  TalmLoadFileRelease(fuzz::kClient);
  fuzz::StopServing();
  return 0;
}
