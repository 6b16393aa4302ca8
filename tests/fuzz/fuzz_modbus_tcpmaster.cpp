// The replies the Modbus/TCP master reads from a slave (a host socket): any
// bytes, cut anywhere, after a request of any kind; with the request's own
// transaction id in front when the record asks for it. The master still
// completes a valid transaction afterwards.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "master_record.h"
#include "modbus/fixture.h"
#include "modbus/slave_stub.h"
#include "platform/kit/kit_api.h"
#include "server/socktab.h"
#include "support.h"

namespace {

struct Master : fuzz::Fixture<ForwardingBase> {
  SlaveStub slave;
  Master() {
    ForwardingBase::SetUp();
    kit::Ninit();
    init();
    slave.listen();
  }
  ~Master() {
    for (int16_t i = 0; i < kTcpMasterConnections; ++i) ModbusTCP_Close(i);
    slave.close();
    kit::Nterm();
    ForwardingBase::TearDown();
  }
  void After(vb::Time t) { board.run_until(board.now() + t); }
  // A new connection and the request sent; the request's bytes.
  std::string Start(uint8_t fn, int16_t local, int16_t count) {
    ModbusTCP_Close(0);
    slave.hang_up();
    // Connections of earlier requests that were never taken.
    for (int fd; (fd = ::accept4(slave.listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) ::close(fd);
    ModbusTCP_Init(0, "127.0.0.1", uint16_t(slave.port), 1500, 8000);
    if (ModbusTCP_Master2Slave(0, 1, fn, local, 0, count, 50) != kMasterPending) return "";
    bool accepted = false;
    for (int i = 0; i < 20 && !accepted; ++i) {
      accepted = slave.accept();
      if (!accepted) After(vb::kMs);
    }
    if (!accepted) return "";
    for (int i = 0; i < 20; ++i) {
      std::string r = slave.take();
      if (!r.empty()) return r;
      After(vb::kMs);
      ModbusTCP_Master2Slave(0, 1, fn, local, 0, count, 50);  // a connect that was still under way
    }
    return "";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool reset = false;
  Master* m = &fuzz::Persistent<Master>(reset);
  fuzz::Records in(data, size);
  reset = !fuzz::Guarded([&] {
    std::string rec;
    while (in.next(&rec)) {
      fuzz::MasterRecord q;
      if (!q.parse(rec)) continue;
      std::string request = m->Start(q.fn, q.local, q.count);
      if (request.size() < 2) continue;
      std::string reply = q.reply;
      if ((q.mode & 1) && reply.size() >= 2) reply.replace(0, 2, request.substr(0, 2));
      size_t cut = reply.empty() ? 0 : (q.mode >> 1) % (reply.size() + 1);
      m->slave.send(reply.substr(0, cut));
      int16_t r = ModbusTCP_Master2Slave(0, 1, q.fn, q.local, 0, q.count, 50);
      m->slave.send(reply.substr(cut));
      for (int i = 0; i < 3 && (r == 2 || r == kMasterPending); ++i) {
        m->After(2 * vb::kMs);
        r = ModbusTCP_Master2Slave(0, 1, q.fn, q.local, 0, q.count, 50);
      }
    }
    // A valid read of one input register completes.
    std::string request = m->Start(4, 0, 1);
    FUZZ_CHECK(request.size() == 12, fuzz::Hex(request));
    m->slave.send(request.substr(0, 2) + fake::bytes({0, 0, 0, 5, 1, 4, 2, 0x12, 0x34}));
    int16_t r = 2;
    for (int i = 0; i < 20 && r != 0; ++i) {
      m->After(2 * vb::kMs);
      r = ModbusTCP_Master2Slave(0, 1, 4, 0, 0, 1, 50);
    }
    FUZZ_CHECK(r == 0 && iMemory_AI[0] == 0x1234, std::to_string(r));
    iMemory_AI[0] = 0;
  });
  return 0;
}
