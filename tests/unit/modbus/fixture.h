// Boards with the gateway initialised over an erased EEPROM block 1: on
// three external UARTs with a Modbus/TCP peer (GatewayFixture), on the
// doubles alone (ForwardingBase), or on 16550 models with in-memory wires
// under the real serial drivers (UartBoard, ProgramPortBoard, SerialGateway);
// and the frames of the three framings.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "board/eeprom.h"
#include "doubles.h"
#include "modbus/modbus.h"
#include "peer.h"
#include "platform/board.h"
#include "platform/devices/eeprom.h"
#include "platform/devices/uart.h"
#include "platform/host/wire.h"
#include "platform/rom_board.h"
#include "serial/com.h"
#include "serial/uart.h"
#include "tests/unit/board/eeprom_board.h"
#include "tests/unit/serial/uart_fixture.h"
#include "user/user.h"

// COM1 and COM2 plus three external UARTs (COM3 to COM5) on memory wires.
constexpr int kOpenPorts = 5;

// The gateway's state as a fresh start leaves it, `ports` serial ports
// recorded by the doubles at `baud`.
inline void ResetGateway(int ports, uint32_t baud = 115200) {
  fake::reset(ports, baud);
  std::memset(mtModbusPort, 0, sizeof mtModbusPort);
  std::memset(iMemory_AO, 0, sizeof iMemory_AO);
  std::memset(iMemory_AI, 0, sizeof iMemory_AI);
  std::memset(iMemory_DO, 0, sizeof iMemory_DO);
  std::memset(iMemory_DI, 0, sizeof iMemory_DI);
  iDebugPort = iConsolePort = 0;
  iEnableUpLinkPort = 502;
}

inline void InitTables() { InitModbus(iMemory_DI, iMemory_DO, iMemory_AI, iMemory_AO, 100, 100, 100, 100); }

// A Modbus/TCP frame: transaction id, protocol 0, length, then the bytes
// from the unit id.
inline std::string tcp(int tid, const std::string& frame) {
  std::string s;
  s.push_back(static_cast<char>(tid >> 8));
  s.push_back(static_cast<char>(tid));
  s.push_back(0);
  s.push_back(0);
  s.push_back(static_cast<char>(frame.size() >> 8));
  s.push_back(static_cast<char>(frame.size()));
  return s + frame;
}

// The RTU frame of the bytes from the unit id: with their CRC, low byte first.
inline std::string withCrc(const std::string& frame) {
  Modbus_GetCRC(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<uint16_t>(frame.size()));
  return frame + static_cast<char>(CRCLo) + static_cast<char>(CRCHi);
}

// The ASCII frame of the bytes from the unit id: ':', the bytes and their
// LRC in hex, CR LF.
inline std::string asciiFrame(const std::string& frame) {
  static const char* digits = "0123456789ABCDEF";
  uint8_t lrc = LRC(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<uint16_t>(frame.size()));
  std::string text(1, ':');  // appended, not ":" + ...: GCC 12's release build warns on that form
  for (unsigned char c : frame + static_cast<char>(lrc)) text += std::string{digits[c >> 4], digits[c & 15]};
  text += "\r\n";
  return text;
}

// Hands one read of a Modbus/TCP client's socket to the processor.
inline void HandToProcessor(int socket, const std::string& read) {
  static char buf[1570];
  std::memcpy(buf, read.data(), read.size());
  CmdPacket p{static_cast<int16_t>(socket), static_cast<int16_t>(read.size()), buf};
  TalmCmdModbus(&p);
}

// Opens external port 3, 4 or 5 at the rate, 8N1, and records the rate as
// its setting.
inline int OpenPort(int port, uint32_t baud) {
  ComData[port - 1].baud = baud;
  switch (port) {
    case 3:
      return InstallCom_3(baud, 8, 0, 1);
    case 4:
      return InstallCom_4(baud, 8, 0, 1);
    default:
      return InstallCom_5(baud, 8, 0, 1);
  }
}

struct GatewayFixture : UartFixture {
  vb::Eeprom24& chip = board.add_device<vb::Eeprom24>("");
  static inline ModbusPeer peer;

  void TearDown() override {
    fake::off();
    peer.close();
    UartFixture::TearDown();
  }

  void SetUp() override {
    UartFixture::SetUp();
    fit({"16950", "16950", "16950"});
    for (int p = 3; p <= kOpenPorts; ++p) ASSERT_EQ(OpenPort(p, 115200), 0);
    _EE_Init(128, 26, 3, 2, 1);
    peer.open();
    ResetGateway(kOpenPorts);
    Port502Start(peer.socket);
  }

  // Everything the port has sent once its output has drained.
  std::string serialOut(int port) {
    WaitTransmitOver(port);
    return wire(port).take_sent();
  }

  void init() { InitTables(); }

  // Every port out of gateway mode, so that foreign unit ids are dropped.
  void allPortsInTunnel() {
    for (int p = 1; p <= iTotalCOMPort; ++p) Set_COMEnableMode(p, COM_Talmer);
  }

  uint8_t* block0() { return chip.bytes().data(); }
  uint8_t* block1() { return chip.bytes().data() + 256; }
  // The baud rate of a ComSetting record in block 0.
  uint32_t storedBaud(int port) {
    const uint8_t* r = block0() + kEepComStride * (port - 1);
    return r[0] | (r[1] << 8) | (r[2] << 16) | (static_cast<uint32_t>(r[3]) << 24);
  }

  // Hands one read to the processor; returns everything sent back.
  static std::string request(const std::string& read) {
    HandToProcessor(peer.socket, read);
    return peer.drain();
  }

  // The reply frame from the unit id of a single-frame request.
  static std::string reply(const std::string& frame, int tid = 1) {
    std::string r = request(tcp(tid, frame));
    return r.size() >= 6 ? r.substr(6) : r;
  }
};

struct ForwardingBase : EepromBoard {
  void SetUp() override {
    EepromBoard::SetUp();
    ResetGateway(4, 9600);
    for (int s = 0; s < 8; ++s) Port502Start(s);
  }

  void TearDown() override { fake::off(); }

  void init() { InitTables(); }
};

// ForwardingBase with N 16550 models at COM3 and up on in-memory wires, the
// serial calls going to the real drivers.
template <int N>
struct UartBoard : ForwardingBase {
  std::shared_ptr<vb::UartIrqLine> lines[N];
  vb::MemoryWire wires[N];
  std::unique_ptr<vb::Uart> uarts[N];

  void SetUp() override {
    ForwardingBase::SetUp();
    fake::state.serial = false;
    port_no = 2 + N;
    const vb::Irq irqs[3] = {vb::Irq::Int0, vb::Irq::Int1, vb::Irq::Int4};
    for (int i = 0; i < N; ++i) lines[i] = std::make_shared<vb::UartIrqLine>(board, irqs[i]);
    fitUarts(vb::UartType::U16550);
  }

  void TearDown() override {
    closePorts();
    UartFixture::reset_driver();
    ForwardingBase::TearDown();
  }

  // UARTs of the type in place of the ones fitted, their ports closed and
  // the driver at its start values.
  void fitUarts(vb::UartType type) {
    closePorts();
    for (int i = 0; i < N; ++i) {
      uarts[i] = std::make_unique<vb::Uart>(board, uint16_t(0x10 + 8 * i), type, lines[i], 0);
      uarts[i]->attach(&wires[i]);
    }
    UartFixture::reset_driver();
  }

  void closePorts() {
    for (int p = 3; p < 3 + N; ++p) RestoreCom(p);
  }

  vb::MemoryWire& wire(int port) { return wires[port - 3]; }

  // Everything the port has sent once its output has drained.
  std::string sent(int port) {
    WaitTransmitOver(port);
    return wire(port).take_sent();
  }
};

// COM3 alone, open at 115200 and out of the gateway, for the user program's
// own protocols on it (the serial masters, the remote I/O modules).
struct ProgramPortBoard : UartBoard<1> {
  static constexpr int kPort = 3;
  vb::MemoryWire& wire = wires[0];

  void SetUp() override {
    UartBoard<1>::SetUp();
    ASSERT_EQ(OpenPort(kPort, 115200), 0);
    init();
    Set_COMEnableMode(kPort, COM_Programming);
  }

  std::string sent() { return UartBoard<1>::sent(kPort); }
};

// COM3 to COM5 with the gateway started on them (COM3 the gateway port for
// unit ids 0..10, COM4 the RTU slave port, COM5 the ASCII slave port; COM1
// and COM2 in the tunnel), and the socket sends recorded.
struct SerialGateway : UartBoard<3> {
  void SetUp() override {
    UartBoard<3>::SetUp();
    fake::state.sockets = true;
    useBaud(115200);
  }

  // Opens COM3-COM5 at the rate and starts the gateway on them.
  void useBaud(uint32_t baud) {
    closePorts();
    for (int p = 3; p <= 5; ++p) ASSERT_EQ(OpenPort(p, baud), 0);
    init();
    ASSERT_EQ(iTotalCOMPort, 5);
    for (int p : {1, 2}) Set_COMEnableMode(p, COM_Talmer);
    Set_COMEnableMode(3, COM_ModbusRTU_Gateway);
    Set_COMEnableMode(4, COM_ModbusRTU_Slave);
    Set_COMEnableMode(5, COM_ModbusASCII_Slave);
  }

  // Refits COM3-COM5 with UARTs of another type and reopens them at the rate.
  void fitUarts(vb::UartType type, uint32_t baud) {
    UartBoard<3>::fitUarts(type);
    useBaud(baud);
  }

  // What a fixture's devices do between main-loop passes.
  virtual void betweenPasses() {}

  // Main-loop passes for a span of board time: the user module serves one
  // port per pass.
  void runFor(vb::Time span) {
    vb::Time end = board.now() + span;
    while (board.now() < end) {
      UserLoopFun();
      board.run_until(board.now() + 200 * vb::kUs);
      betweenPasses();
    }
  }

  // A request from the socket with its MBAP header, stored for the gateway port.
  static void store(int socket, int tid, const std::string& frame) { HandToProcessor(socket, tcp(tid, frame)); }
};
