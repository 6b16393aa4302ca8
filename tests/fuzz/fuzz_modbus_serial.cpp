// The gateway's serial side on UART models: the replies of the device behind
// the gateway port COM3 (to requests stored from Modbus/TCP), the requests
// of serial masters on the RTU slave port COM4 and the ASCII slave port
// COM5, through the user module's main-loop service. Every reply sent to
// Modbus/TCP carries a stored request's header with its own length; the
// slave ports still answer a valid request afterwards.
#include <deque>
#include <set>

#include "modbus/fixture.h"
#include "platform/devices/uart.h"
#include "platform/host/wire.h"
#include "serial/uart.h"
#include "serial/uart_fixture.h"
#include "support.h"

namespace {

std::string WithCrc(const std::string& frame) {
  Modbus_GetCRC(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<uint16_t>(frame.size()));
  return frame + static_cast<char>(CRCLo) + static_cast<char>(CRCHi);
}

struct Gateway : fuzz::Fixture<ForwardingBase> {
  std::shared_ptr<vb::UartIrqLine> lines[3];
  vb::MemoryWire wires[3];
  std::unique_ptr<vb::Uart> uarts[3];

  Gateway() { SetUp(); }
  ~Gateway() { TearDown(); }

  void SetUp() override {
    ForwardingBase::SetUp();
    fake::state.serial = false;
    fake::state.sockets = true;
    port_no = 5;
    const vb::Irq irqs[3] = {vb::Irq::Int0, vb::Irq::Int1, vb::Irq::Int4};
    for (int i = 0; i < 3; ++i) {
      lines[i] = std::make_shared<vb::UartIrqLine>(board, irqs[i]);
      uarts[i] = std::make_unique<vb::Uart>(board, uint16_t(0x10 + 8 * i), vb::UartType::U16550, lines[i], 0);
      uarts[i]->attach(&wires[i]);
    }
    UartFixture::reset_driver();
    for (int p = 3; p <= 5; ++p) ComData[p - 1].baud = 115200;
    InstallCom_3(115200, 8, 0, 1);
    InstallCom_4(115200, 8, 0, 1);
    InstallCom_5(115200, 8, 0, 1);
    init();
    for (int p : {1, 2}) Set_COMEnableMode(p, COM_Talmer);
    Set_COMEnableMode(3, COM_ModbusRTU_Gateway);
    Set_COMEnableMode(4, COM_ModbusRTU_Slave);
    Set_COMEnableMode(5, COM_ModbusASCII_Slave);
    mtModbusPort[3].iTimeout = 20;
  }
  void TearDown() override {
    for (int p = 3; p <= 5; ++p) RestoreCom(p);
    UartFixture::reset_driver();
    ForwardingBase::TearDown();
  }
  vb::MemoryWire& wire(int port) { return wires[port - 3]; }
  void RunFor(vb::Time span) {
    vb::Time end = board.now() + span;
    while (board.now() < end) {
      UserLoopFun();
      board.run_until(board.now() + 200 * vb::kUs);
    }
  }
  static void Store(int socket, const std::string& tcp) {
    static char buf[300];
    std::memcpy(buf, tcp.data(), tcp.size());
    CmdPacket p{int16_t(socket), int16_t(tcp.size()), buf};
    TalmCmdModbus(&p);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool reset = false;
  Gateway& g = fuzz::Persistent<Gateway>(reset);
  fuzz::Records in(data, size);
  g.RunFor(10 * vb::kMs);  // what the last input left on the lines goes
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
        g.RunFor(5 * vb::kMs);
        continue;
      }
      uint8_t tag = uint8_t(rec[0]);
      std::string body = rec.substr(1);
      switch (tag % 5) {
        case 0: {  // a request for the device behind COM3, from socket 7
          if (body.size() < 2 || body.size() > 250) break;
          std::string frame = tcp(++tid, body);
          frame[6] = char(1 + uint8_t(frame[6]) % 10);  // a unit id on COM3
          headers.insert(frame.substr(0, 6));
          Gateway::Store(7, frame);
          break;
        }
        case 1:  // the device's answer, as sent
          g.wire(3).feed(body);
          break;
        case 2:  // the device's answer with a good CRC
          g.wire(3).feed(WithCrc(body));
          break;
        case 3:  // a serial master on the RTU slave port
          g.wire(4).feed((tag & 8) ? WithCrc(body) : body);
          break;
        default:  // a serial master on the ASCII slave port
          g.wire(5).feed(body);
          break;
      }
      g.RunFor(vb::Time(1 + tag / 16) * vb::kMs);
    }
    g.RunFor(30 * vb::kMs);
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
    g.RunFor(20 * vb::kMs);
    g.wire(4).take_sent();
    g.wire(4).feed(WithCrc(fake::bytes({1, 3, 0, 0, 0, 1})));
    g.RunFor(20 * vb::kMs);
    WaitTransmitOver(4);
    std::string r = g.wire(4).take_sent();
    int v = uint16_t(iMemory_AO[0]);
    FUZZ_CHECK(r == WithCrc(fake::bytes({1, 3, 2, v >> 8, v & 0xFF})), fuzz::Hex(r));
  });
  return 0;
}
