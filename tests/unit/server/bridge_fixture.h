// The bridge's tests: a fake COM3 behind the server's call pointers (what the
// bridge writes to it, the room of its transmit ring, what it has received)
// and the server state the bridge works on.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/cpu.h"
#include "platform/rom_board.h"
#include "server/bridge.h"
#include "server/comport.h"
#include "server/socktab.h"
#include "server/talm.h"

namespace bridgetest {

constexpr int kPort = 3;

inline std::string to_port;    // what reached COM3's transmit ring
inline int tx_room;            // the room left in it
inline std::string from_port;  // what COM3 has received

inline int port_write(const char* data, int count) {
  int n = std::min(count, tx_room);
  to_port.append(data, size_t(n));
  tx_room -= n;
  return n;
}
inline int port_room() { return tx_room; }
inline int port_read(char* buf, int max) {
  int n = std::min<int>(max, int(from_port.size()));
  from_port.copy(buf, size_t(n));
  from_port.erase(0, size_t(n));
  return n;
}
inline int no_room() { return 0; }
inline int write_none(const char*, int) { return 0; }
inline int read_none(char*, int) { return 0; }

inline const ComBlockFn kWrite[9] = {write_none, write_none, write_none, port_write, write_none,
                                     write_none, write_none, write_none, write_none};
inline const ComIntFn kRoom[9] = {no_room, no_room, no_room, port_room, no_room, no_room, no_room, no_room, no_room};

struct BridgeTest : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  std::vector<std::vector<char>> rings;
  char response[1460];

  // `ports` serial ports, the first `listeners` socket numbers listeners
  // (without a ring), COM3 the fake with 1023 bytes of room.
  void start(int ports, int listeners) {
    rom.power_up();
    to_port.clear();
    from_port.clear();
    tx_room = 1023;
    port_no = int16_t(ports);
    MaxSocket = 32;
    MasterSocketNo = int16_t(listeners);
    rings.assign(kMaxSocketCount, std::vector<char>(kSocketRingSize));
    for (int s = 0; s < kMaxSocketCount; ++s) {
      SocketType[s] = 0;
      TcpPortIdx[s] = 0;
      sst[s].flag = 0;
      CmdFromClient[s] = s >= listeners ? rings[s].data() : nullptr;
      CmdIdx[s] = CmdOutIdx[s] = 0;
      CmdReady[s] = 0;
    }
    for (int i = 0; i < kMaxPorts; ++i) {
      CurComPortSocket[i] = -1;
      ResponseIdx[i] = 0;
      _ComEnableStatus[i] = 1;
      ComPortOpen[i] = 1;
      MaxComToTcpSize[i] = 1460;
      ComPortBufferedDataSize[i] = 1460;
      ulComPortBufferedDataTimeout[i] = 2;
      ResponseFromComport[i] = nullptr;
    }
    ResponseFromComport[kPort - 1] = response;
    for (auto& read : _ReadCom_) read = read_none;
    _ReadCom_[kPort] = port_read;
    _ToComBufn_ = kWrite;
    _GetTxBufferFreeSize_ = kRoom;
  }
  void TearDown() override {
    for (auto& r : ResponseFromComport) r = nullptr;
    for (auto& c : CmdFromClient) c = nullptr;
    port_no = 0;
    OpMode = 1;
  }
};

}  // namespace bridgetest
