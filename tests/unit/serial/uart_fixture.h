// A board with external UART models on in-memory wires, and the COM3-COM8
// driver state put back to its start values around each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/devices/uart.h"
#include "platform/rom_board.h"
#include "serial/com.h"
#include "serial/uart.h"

struct UartFixture : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  std::shared_ptr<vb::UartIrqLine> lines[3];
  vb::MemoryWire wires[6];  // outlive the models attached to them
  std::unique_ptr<vb::Uart> uarts[6];

  void SetUp() override {
    rom.power_up();
    const vb::Irq irqs[3] = {vb::Irq::Int0, vb::Irq::Int1, vb::Irq::Int4};
    for (int k = 0; k < 3; ++k) lines[k] = std::make_shared<vb::UartIrqLine>(board, irqs[k]);
    reset_driver();
  }

  void TearDown() override {
    for (int p = 3; p <= 8; ++p) RestoreCom(p);
    reset_driver();
  }

  // Fits UARTs of the given types at COM3.. ("" for none).
  void fit(const std::vector<std::string>& types) {
    for (size_t i = 0; i < types.size(); ++i) {
      vb::UartType t;
      if (types[i].empty() || !vb::parse_uart_type(types[i], &t)) continue;
      uarts[i] = std::make_unique<vb::Uart>(board, uint16_t(0x10 + 8 * i), t, lines[i % 3], int(i / 3));
      uarts[i]->attach(&wires[i]);
    }
  }

  vb::Uart& uart(int port) { return *uarts[port - 3]; }
  vb::MemoryWire& wire(int port) { return wires[port - 3]; }

  // Runs the board for a span of board time.
  void run_for(vb::Time dt) { board.run_until(board.now() + dt); }
  // Runs the board until pred() holds, at most limit of board time.
  template <class Pred>
  bool run_until(Pred pred, vb::Time limit = 2 * vb::kSec) {
    vb::Time end = board.now() + limit;
    while (!pred()) {
      if (board.now() >= end) return false;
      run_for(100 * vb::kUs);
    }
    return true;
  }

  static void reset_driver() {
    static const int16_t types[8] = {188, 188, 550, 550, 550, 550, 550, 550};
    static const int16_t levels[8] = {1, 1, 8, 8, 8, 8, 8, 8};
    static const ComInputHook hooks[6] = {PutInBuf_3, PutInBuf_4, PutInBuf_5, PutInBuf_6, PutInBuf_7, PutInBuf_8};
    for (int i = 0; i < 8; ++i) UartType_[i] = types[i], TriggerLevel[i] = levels[i];
    for (int i = 0; i < 6; ++i) {
      UartPortState& s = UartPort_[i];
      s.InBufSize = s.OutBufSize = 1024;
      s.SizeToXoff = 256;
      s.SizeToXon = 512;
      s.bUseXonXoff = 0;
      s.ComTimeout = 10;
      s.lLostDataNo = 0;
      s.DoInputData = hooks[i];
      s.bGetBreak = s.bMsrChanged = s.CurMsr = 0;
    }
  }
};
