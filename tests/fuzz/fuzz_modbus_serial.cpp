// The gateway's serial side on UART models: the replies of the device behind
// the gateway port COM3 (to requests stored from Modbus/TCP), the requests
// of serial masters on the RTU slave port COM4 and the ASCII slave port
// COM5, through the user module's main-loop service. Every reply sent to
// Modbus/TCP carries a stored request's header with its own length; the
// slave ports still answer a valid request afterwards.
#include <set>

#include "modbus/fixture.h"
#include "support.h"

namespace {

struct Gateway : fuzz::Fixture<SerialGateway> {
  Gateway() {
    SetUp();
    mtModbusPort[3].iTimeout = 20;
  }
  ~Gateway() { TearDown(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool reset = false;
  Gateway& g = fuzz::Persistent<Gateway>(reset);
  fuzz::Records in(data, size);
  g.runFor(10 * vb::kMs);  // what the last input left on the lines goes
  for (int p = 3; p <= 5; ++p) {
    g.wire(p).incoming.clear();
    g.wire(p).take_sent();
    ClearCom(p);
    ReleaseModbusSocket(7);
  }
  fake::state.sent.clear();
  std::memset(iMemory_AO, 0, sizeof iMemory_AO);
  std::set<std::string> headers;  // of the requests stored, socket and header
  int tid = 0;
  reset = !fuzz::Guarded([&] {
    std::string rec;
    while (in.next(&rec)) {
      if (rec.empty()) {
        g.runFor(5 * vb::kMs);
        continue;
      }
      uint8_t tag = uint8_t(rec[0]);
      std::string body = rec.substr(1);
      switch (tag % 5) {
        case 0: {  // a request for the device behind COM3, from socket 7
          if (body.size() < 2 || body.size() > 250) break;
          body[0] = char(1 + uint8_t(body[0]) % 10);  // a unit id on COM3
          headers.insert(tcp(++tid, body).substr(0, 6));
          Gateway::store(7, tid, body);
          break;
        }
        case 1:  // the device's answer, as sent
          g.wire(3).feed(body);
          break;
        case 2:  // the device's answer with a good CRC
          g.wire(3).feed(withCrc(body));
          break;
        case 3:  // a serial master on the RTU slave port
          g.wire(4).feed((tag & 8) ? withCrc(body) : body);
          break;
        default:  // a serial master on the ASCII slave port
          g.wire(5).feed(body);
          break;
      }
      g.runFor(vb::Time(1 + tag / 16) * vb::kMs);
    }
    g.runFor(30 * vb::kMs);
    for (const auto& s : fake::state.sent) {
      const std::string& r = s.bytes;
      FUZZ_CHECK(s.socket == 7 && r.size() >= 8, fuzz::Hex(r));
      size_t len = size_t(uint8_t(r[4])) << 8 | uint8_t(r[5]);
      FUZZ_CHECK(len + 6 == r.size(), fuzz::Hex(r));
      bool known = false;
      for (const auto& h : headers) known = known || h.substr(0, 4) == r.substr(0, 4);
      FUZZ_CHECK(known, fuzz::Hex(r));
    }
    // The RTU slave port still answers a read of the local tables (0x6B
    // requests may have changed its settings).
    iModbusNetID = 1;
    Set_COMEnableMode(4, COM_ModbusRTU_Slave);
    SetBaudrate(4, 115200);
    SetDataFormat(4, 8, 0, 1);
    g.wire(4).take_sent();
    g.runFor(20 * vb::kMs);
    g.wire(4).take_sent();
    g.wire(4).feed(withCrc(fake::bytes({1, 3, 0, 0, 0, 1})));
    g.runFor(20 * vb::kMs);
    WaitTransmitOver(4);
    std::string r = g.wire(4).take_sent();
    int v = uint16_t(iMemory_AO[0]);
    FUZZ_CHECK(r == withCrc(fake::bytes({1, 3, 2, v >> 8, v & 0xFF})), fuzz::Hex(r));
  });
  return 0;
}
