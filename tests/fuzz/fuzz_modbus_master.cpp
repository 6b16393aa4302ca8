// The replies a serial master (RTU and ASCII, on COM3) reads for each kind
// of request, blocking and polling. A reply that is not taken stores
// nothing outside the request's range; the master still reads a valid
// reply afterwards.
#include <cstring>

#include "master_record.h"
#include "serial_board.h"

using fuzz::kSerialPort;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool reset = false;
  fuzz::SerialBoard* b = &fuzz::Persistent<fuzz::SerialBoard>(reset);
  fuzz::Records in(data, size);
  b->Quiet();
  std::memset(giModbusRTU_Master_Busy, 0, sizeof giModbusRTU_Master_Busy);
  reset = !fuzz::Guarded([&] {
    std::string rec;
    while (in.next(&rec)) {
      fuzz::MasterRecord m;
      if (!m.parse(rec)) continue;
      bool ascii = m.mode & 1;
      std::string answer = m.reply;
      if (m.mode & 2) answer = ascii ? asciiFrame(answer) : withCrc(answer);
      int16_t wait = (m.mode & 4) ? 0 : 1;
      std::memset(giModbusRTU_Master_Busy, 0, sizeof giModbusRTU_Master_Busy);
      int16_t r = ascii ? ModbusASCII_Master_Send(kSerialPort, 1, m.fn, m.local, 0, m.count)
                        : ModbusRTU_Master_Send(kSerialPort, 1, m.fn, m.local, 0, m.count);
      if (r != 0) continue;
      b->sent();
      b->wire.feed(answer);
      for (int i = 0; i < (wait ? 1 : 3); ++i) {
        r = ascii ? ModbusASCII_Master_Receive(kSerialPort, 1, m.fn, m.local, 0, m.count, 3, wait)
                  : ModbusRTU_Master_Receive(kSerialPort, 1, m.fn, m.local, 0, m.count, 3, wait);
        if (r != kMasterPending) break;
        b->board.run_until(b->board.now() + 2 * vb::kMs);
      }
      b->Quiet();
    }
    // A valid reply is still read and stored.
    std::memset(giModbusRTU_Master_Busy, 0, sizeof giModbusRTU_Master_Busy);
    b->Quiet();
    FUZZ_CHECK(ModbusRTU_Master_Send(kSerialPort, 1, 4, 0, 0, 1) == 0, "send");
    b->sent();
    b->wire.feed(withCrc(fake::bytes({1, 4, 2, 0x12, 0x34})));
    int16_t r = ModbusRTU_Master_Receive(kSerialPort, 1, 4, 0, 0, 1, 50, 1);
    FUZZ_CHECK(r == 0 && iMemory_AI[0] == 0x1234, std::to_string(r));
    iMemory_AI[0] = 0;
  });
  return 0;
}
