// The setup page (port 80): requests in segments on two connections, any
// method, query and form body. What a connection gets is a page under the
// status line or nothing; a new connection still gets the page.
#include "manage/http.h"
#include "net_board.h"

namespace {

bool g_reset = false;
const char kHeader[] = "HTTP/1.0 200 OK\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::NetBoard& b = fuzz::Persistent<fuzz::NetBoard>(g_reset);
  b.Reset();
  const int sockets[2] = {fuzz::kClient, fuzz::kClient + 1};
  fuzz::Served* conn[2] = {&fuzz::Serve(sockets[0]), &fuzz::Serve(sockets[1])};
  for (int s : sockets) SocketType[s] = 2, sst[s].flag = 1;
  fuzz::Records in(data, size);
  g_reset = !fuzz::Guarded([&] {
    for (int s : sockets) TalmHttp(s, 0);
    std::string rec;
    while (in.next(&rec)) {
      if (rec.empty()) continue;
      int k = rec[0] & 1;
      if (rec[0] & 2) TalmHttp(sockets[k], 0);  // a new connection on the socket
      conn[k]->in.push_back(rec.substr(1));
      TalmHttp(sockets[k], 1);
      fuzz::Unpoison();
    }
    for (int k = 0; k < 2; ++k)
      FUZZ_CHECK(conn[k]->out.empty() || conn[k]->out.rfind(kHeader, 0) == 0, conn[k]->out.substr(0, 200));
    b.Reset();
    conn[0]->out.clear();
    TalmHttp(sockets[0], 0);
    conn[0]->in.push_back("GET / HTTP/1.0\r\n\r\n");
    TalmHttp(sockets[0], 1);
    fuzz::Unpoison();
    FUZZ_CHECK(conn[0]->out.rfind(kHeader, 0) == 0 && conn[0]->out.find("</html>") != std::string::npos,
               conn[0]->out.substr(0, 200));
  });
  for (int s : sockets) TalmHttp(s, 0), SocketType[s] = 0, sst[s].flag = 0;
  fuzz::StopServing();
  return 0;
}
