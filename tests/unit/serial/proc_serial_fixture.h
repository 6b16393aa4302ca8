// A board with the processor's serial channels, their DMA channels and COM2's
// RS-485 transceiver on in-memory wires, for the COM1 and COM2 driver tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "board/lib.h"
#include "platform/board.h"
#include "platform/devices/dma.h"
#include "platform/devices/rs485_line.h"
#include "platform/devices/serial_channel.h"
#include "platform/host/wire.h"
#include "platform/rom_board.h"
#include "serial/com1.h"
#include "serial/com2.h"

// Member order matters: the wires come first so that they outlive the devices attached to them,
// and the board comes before the parts that refer to it. COM2's wire hangs on the transceiver, not
// on the channel.
struct ProcSerialBoard {
  explicit ProcSerialBoard(const vb::Profile& p) : board(p) {
    rom.power_up();
    ch0.attach_wire(&wire1);
    rs485.attach_line(&line2);
  }
  vb::MemoryWire wire1;
  vb::MemoryWire line2;
  vb::Board board;
  vb::Rom rom{board};
  vb::Dma dma0{board, 0};
  vb::Dma dma1{board, 1};
  vb::SerialChannel ch0{board, 0, dma0, dma1};
  vb::SerialChannel ch1{board, 1, dma0, dma1};
  vb::Rs485Line rs485{board, ch1};
};

struct ProcSerialTest : ::testing::Test {
  virtual vb::Profile profile() const { return {}; }
  void SetUp() override {
    hw = std::make_unique<ProcSerialBoard>(profile());
    __BaudDiv__ = 2500000;
    __Init_Module();
    // The driver keeps its settings in globals, so sizes, modes and time-outs are set again for
    // each test.
    SetComPortBufferSize_1(1024, 1024);
    SetComPortBufferSize_2(1024, 1024);
    SetXonXoffControlMode_1(0);
    SetComTimeout_1(10);
    SetComTimeout_2(10);
    CurQR58_2 = 0x0F;
  }
  void TearDown() override {
    // Both ports must close while the board still exists, since closing writes to its registers.
    RestoreCom_1();
    RestoreCom_2();
    hw.reset();
  }
  void run_ms(double ms) { hw->board.run_until(hw->board.now() + vb::Time(ms * vb::kMs)); }
  std::unique_ptr<ProcSerialBoard> hw;
};
