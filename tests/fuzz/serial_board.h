// One UART model (COM3, a 16550 on an in-memory wire) on a board with the
// gateway initialised, for the harnesses of the serial masters and the
// remote I/O modules.
#pragma once

#include <memory>

#include "modbus/fixture.h"
#include "platform/devices/uart.h"
#include "platform/host/wire.h"
#include "serial/uart.h"
#include "serial/uart_fixture.h"
#include "support.h"

namespace fuzz {

constexpr int kSerialPort = 3;

struct SerialBoard : Fixture<ForwardingBase> {
  std::shared_ptr<vb::UartIrqLine> line;
  vb::MemoryWire wire;
  std::unique_ptr<vb::Uart> uart;

  SerialBoard() {
    ForwardingBase::SetUp();
    fake::state.serial = false;
    port_no = 3;
    line = std::make_shared<vb::UartIrqLine>(board, vb::Irq::Int0);
    uart = std::make_unique<vb::Uart>(board, uint16_t(0x10), vb::UartType::U16550, line, 0);
    uart->attach(&wire);
    UartFixture::reset_driver();
    ComData[kSerialPort - 1].baud = 115200;
    InstallCom_3(115200, 8, 0, 1);
    init();
    Set_COMEnableMode(kSerialPort, COM_Programming);
  }
  ~SerialBoard() {
    RestoreCom(kSerialPort);
    UartFixture::reset_driver();
    ForwardingBase::TearDown();
  }
  // The line quiet and empty again.
  void Quiet() {
    WaitTransmitOver(kSerialPort);
    wire.take_sent();
    wire.incoming.clear();
    ClearCom(kSerialPort);
  }
};

}  // namespace fuzz
