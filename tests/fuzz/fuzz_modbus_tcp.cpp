// Modbus/TCP requests as the port-502 handler passes them on: reads cut
// anywhere, several frames per read, new connections in between, the unit
// id routed to the local tables or a gateway port, the private codes 0x13
// and 0x6B, and the serial slave uplink. Every reply frame's MBAP length
// matches its bytes, and a valid read is still answered afterwards.
#include <cstring>
#include <memory>

#include "modbus/fixture.h"
#include "support.h"

namespace {

struct Board : fuzz::Fixture<GatewayFixture> {};

// Reply bytes as MBAP frames: each header's length covers exactly its
// frame, and the frames fill the bytes.
void CheckFrames(const std::string& r) {
  size_t at = 0;
  while (at < r.size()) {
    FUZZ_CHECK(r.size() - at >= 9, fuzz::Hex(r));
    size_t len = size_t(uint8_t(r[at + 4])) << 8 | uint8_t(r[at + 5]);
    FUZZ_CHECK(len >= 3 && at + 6 + len <= r.size(), fuzz::Hex(r));
    at += 6 + len;
  }
}

// One read, handed over in a buffer of exactly its size.
std::string Read(int socket, const std::string& bytes) {
  std::unique_ptr<char[]> buf(new char[bytes.size() + 1]);
  std::memcpy(buf.get(), bytes.data(), bytes.size());
  CmdPacket p{int16_t(socket), int16_t(bytes.size()), buf.get()};
  size_t before = fake::state.sent.size();
  TalmCmdModbus(&p);
  std::string out;
  for (size_t i = before; i < fake::state.sent.size(); ++i) out += fake::state.sent[i].bytes;
  return out;
}

}  // namespace

// One board for the run, set up on the first input; each input starts from
// the state saved then.
struct Saved {
  Board board;
  ModbusPortInfo ports[kModbusPorts + 1];
  int16_t stations;
  Saved() {
    board.SetUp();
    board.init();
    std::memcpy(ports, mtModbusPort, sizeof ports);
    stations = iStationPerCOMPort;
  }
  ~Saved() { board.TearDown(); }
  void Restore() {
    std::memcpy(mtModbusPort, ports, sizeof ports);
    iStationPerCOMPort = stations;
    std::memset(iMemory_AO, 0, sizeof iMemory_AO);
    std::memset(iMemory_DO, 0, sizeof iMemory_DO);
    iEnableUpLinkPort = 502;
    fake::reset(kOpenPorts);
    fake::state.sockets = fake::state.serial = true;
  }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool reset = false;
  Saved* saved = &fuzz::Persistent<Saved>(reset);
  saved->Restore();
  fuzz::Records in(data, size);
  // The first byte: gateway ports or tunnel, unit id, stations per port,
  // the trace on a (recorded) debug port.
  uint8_t setup = in.byte();
  for (int p = 1; p <= kOpenPorts; ++p) mtModbusPort[p].iMode = (setup & 1) ? COM_Talmer : COM_ModbusRTU_Gateway;
  iModbusNetID = (setup & 2) ? 1 : 3;
  if (setup & 4) iStationPerCOMPort = 2;
  iDebugPort = (setup & 8) ? 1 : 0;
  int socket = saved->board.peer.socket;
  Port502Start(socket);
  reset = !fuzz::Guarded([&] {
    std::string rec;
    while (in.next(&rec)) {
      if (rec.empty()) {
        Port502Start(socket);  // a new connection on the socket
        continue;
      }
      // A record starting 0xFE is a request from a serial slave port.
      if (uint8_t(rec[0]) == 0xFE && rec.size() > 1) {
        iEnableUpLinkPort = int16_t(3 + uint8_t(rec[1]) % 3);
        mtModbusPort[iEnableUpLinkPort].iMode = (rec[1] & 8) ? COM_ModbusASCII_Slave : COM_ModbusRTU_Slave;
        Read(socket, rec.substr(2));
        iEnableUpLinkPort = 502;
        continue;
      }
      CheckFrames(Read(socket, rec));
    }
    // Still answering: a new connection, a read of one register.
    Port502Start(socket);
    iModbusNetID = 1;
    iDebugPort = 0;
    std::string r = Read(socket, tcp(0x4242, fake::bytes({1, 3, 0, 0, 0, 1})));
    FUZZ_CHECK(r.size() == 11 && uint8_t(r[0]) == 0x42 && r[7] == 3, fuzz::Hex(r));
  });
  return 0;
}
