// The replies a serial master (RTU and ASCII, on COM3) reads for each kind
// of request, blocking and polling. A reply that is not taken stores
// nothing outside the request's range; the master still reads a valid
// reply afterwards.
#include <cstring>

#include "serial_board.h"

namespace {

using fuzz::kSerialPort;

std::string WithCrc(const std::string& frame) {
  Modbus_GetCRC(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<uint16_t>(frame.size()));
  return frame + static_cast<char>(CRCLo) + static_cast<char>(CRCHi);
}

std::string Ascii(const std::string& frame) {
  static const char* digits = "0123456789ABCDEF";
  uint8_t lrc = LRC(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<uint16_t>(frame.size()));
  std::string s = ":";
  for (unsigned char c : frame + static_cast<char>(lrc)) s += std::string{digits[c >> 4], digits[c & 15]};
  return s + "\r\n";
}

const uint8_t kFunctions[] = {1, 2, 3, 4, 5, 6, 15, 16, 101, 102, 103, 104, 105, 106, 115, 116};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool reset = false;
  fuzz::SerialBoard* b = &fuzz::Persistent<fuzz::SerialBoard>(reset);
  fuzz::Records in(data, size);
  b->Quiet();
  std::memset(giModbusRTU_Master_Busy, 0, sizeof giModbusRTU_Master_Busy);
  reset = !fuzz::Guarded([&] {
    std::string rec;
    while (in.next(&rec)) {
      if (rec.size() < 4) continue;
      uint8_t mode = uint8_t(rec[0]);
      uint8_t fn = kFunctions[uint8_t(rec[1]) % 16];
      int16_t count = int16_t(1 + uint8_t(rec[2]) % 40);
      int16_t local = int16_t(uint8_t(rec[3]) % 64);
      std::string answer = rec.substr(4);
      if (mode & 2) answer = (mode & 1) ? Ascii(answer) : WithCrc(answer);
      bool ascii = mode & 1;
      int16_t wait = (mode & 4) ? 0 : 1;
      std::memset(giModbusRTU_Master_Busy, 0, sizeof giModbusRTU_Master_Busy);
      int16_t r = ascii ? ModbusASCII_Master_Send(kSerialPort, 1, fn, local, 0, count)
                        : ModbusRTU_Master_Send(kSerialPort, 1, fn, local, 0, count);
      if (r != 0) continue;
      WaitTransmitOver(kSerialPort);
      b->wire.take_sent();
      b->wire.feed(answer);
      for (int i = 0; i < (wait ? 1 : 3); ++i) {
        r = ascii ? ModbusASCII_Master_Receive(kSerialPort, 1, fn, local, 0, count, 3, wait)
                  : ModbusRTU_Master_Receive(kSerialPort, 1, fn, local, 0, count, 3, wait);
        if (r != kMasterPending) break;
        b->board.run_until(b->board.now() + 2 * vb::kMs);
      }
      b->Quiet();
    }
    // A valid reply is still read and stored.
    std::memset(giModbusRTU_Master_Busy, 0, sizeof giModbusRTU_Master_Busy);
    b->Quiet();
    FUZZ_CHECK(ModbusRTU_Master_Send(kSerialPort, 1, 4, 0, 0, 1) == 0, "send");
    WaitTransmitOver(kSerialPort);
    b->wire.take_sent();
    b->wire.feed(WithCrc(fake::bytes({1, 4, 2, 0x12, 0x34})));
    int16_t r = ModbusRTU_Master_Receive(kSerialPort, 1, 4, 0, 0, 1, 50, 1);
    FUZZ_CHECK(r == 0 && iMemory_AI[0] == 0x1234, std::to_string(r));
    iMemory_AI[0] = 0;
  });
  return 0;
}
