// The unit tests' board with COM3 alone (a 16550 on an in-memory wire) and
// the gateway initialised, for the harnesses of the serial masters and the
// remote I/O modules.
#pragma once

#include "modbus/fixture.h"
#include "support.h"

namespace fuzz {

constexpr int kSerialPort = ProgramPortBoard::kPort;

struct SerialBoard : Fixture<ProgramPortBoard> {
  SerialBoard() { SetUp(); }
  ~SerialBoard() { TearDown(); }
  // The line quiet and empty again.
  void Quiet() {
    sent();
    wire.incoming.clear();
    ClearCom(kSerialPort);
  }
};

}  // namespace fuzz
