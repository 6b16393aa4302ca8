// The remote I/O modules' replies on COM3: the line read up to its CR into
// a buffer of exactly the size given, with and without a checksum; and the
// commands sent, with their checksum.
#include <cstring>
#include <memory>

#include "serial_board.h"
#include "variants/gw-rmio/rmio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool reset = false;
  fuzz::SerialBoard* b = &fuzz::Persistent<fuzz::SerialBoard>(reset);
  fuzz::Records in(data, size);
  b->Quiet();
  reset = !fuzz::Guarded([&] {
    std::string rec;
    while (in.next(&rec)) {
      if (rec.size() < 2) continue;
      int room = 1 + uint8_t(rec[0]) % 32;
      int checksum = rec[1] & 1;
      if (rec[1] & 2) {  // a command out, with its checksum when asked
        std::string cmd =
            rec.substr(2, rec.find('\0', 2) == std::string::npos ? std::string::npos : rec.find('\0', 2) - 2);
        std::unique_ptr<char[]> text(new char[cmd.size() + 1]);
        std::memcpy(text.get(), cmd.c_str(), cmd.size() + 1);
        FUZZ_CHECK(SendCmdToRmio(fuzz::kSerialPort, text.get(), checksum) == 0, cmd);
        WaitTransmitOver(fuzz::kSerialPort);
        std::string out = b->wire.take_sent();
        FUZZ_CHECK(
            out.size() == cmd.size() + (checksum ? 3 : 1) && out.compare(0, cmd.size(), cmd) == 0 && out.back() == '\r',
            fuzz::Hex(out));
        continue;
      }
      b->wire.feed(rec.substr(2));
      std::unique_ptr<char[]> buf(new char[size_t(room)]);
      int r = ReceiveResponseFromRmio_1(fuzz::kSerialPort, buf.get(), room, 2, checksum);
      if (r == 0) FUZZ_CHECK(std::strlen(buf.get()) < size_t(room), "terminated inside the buffer");
      b->Quiet();
    }
    b->wire.feed(">0102\r");
    char buf[16];
    int r = ReceiveResponseFromRmio_1(fuzz::kSerialPort, buf, sizeof buf, 50, 0);
    FUZZ_CHECK(r == 0 && std::strcmp(buf, ">0102") == 0, std::to_string(r));
  });
  return 0;
}
