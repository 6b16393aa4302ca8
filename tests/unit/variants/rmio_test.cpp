// The remote I/O modules' protocol of gw-rmio on COM3, a UART model on an
// in-memory wire.
#include "variants/gw-rmio/rmio.h"

#include "tests/unit/modbus/fixture.h"

namespace {

// ProgramPortBoard supplies the board, the wire and kPort. receive queues the whole line before
// the call, so the 500 ms limit matters only when nothing is fed.
struct Rmio : ProgramPortBoard {
  char reply[16];

  int receive(const std::string& line, int checksum) {
    wire.feed(line);
    return ReceiveResponseFromRmio_1(kPort, reply, sizeof reply, 500, checksum);
  }
};

// The checksum is the low byte of the character sum in hex: 0x23 + 0x30 + 0x31 = 0x84, so "#01"
// goes out as "#0184" and a CR.
TEST_F(Rmio, CommandsGoOutWithTheirChecksum) {
  EXPECT_EQ(SendCmdToRmio(9, "#01", 0), -1);
  EXPECT_EQ(SendCmdToRmio(kPort, "#01", 1), 0);
  EXPECT_EQ(SendCmdToRmio(kPort, "#020+5.000", 0), 0);
  // The sent bytes are collected only after transmission has finished, or the end of the second
  // command could be absent.
  WaitTransmitOver(kPort);
  EXPECT_EQ(wire.take_sent(), "#0184\r#020+5.000\r");
}

// The stored text keeps its checksum characters but not the CR. Of 40 characters 15 are kept, as
// the 16th byte holds the terminator. The row with a zero byte gives its length of 7, since the
// string would otherwise end at that byte.
TEST_F(Rmio, RepliesAreCheckedAndKeptInsideTheBuffer) {
  const struct {
    const char* what;
    std::string line;
    int checksum, result;
    std::string stored;
  } cases[] = {
      {"plain", ">0102\r", 0, 0, ">0102"},
      {"zero bytes skipped",
       std::string(">01\0"
                   "02\r",
                   7),
       0, 0, ">0102"},
      {"good checksum", ">12A1\r", 1, 0, ">12A1"},  // 0x3E + 0x31 + 0x32 = 0xA1
      {"bad checksum", ">12A6\r", 1, kRmioBadChecksum, ">12A6"},
      {"one character", "A\r", 1, kRmioBadChecksum, "A"},
      {"empty", "\r", 1, kRmioBadChecksum, ""},
      {"longer than the buffer", std::string(40, '7') + "\r", 0, 0, std::string(15, '7')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(receive(c.line, c.checksum), c.result) << c.what;
    EXPECT_EQ(std::string(reply), c.stored) << c.what;
  }
  EXPECT_EQ(ReceiveResponseFromRmio_1(9, reply, sizeof reply, 500, 0), -1);
}

// With nothing on the wire the call must return -5, and not before the full 500 ms of board time.
TEST_F(Rmio, SilentModuleTimesOut) {
  vb::Time before = board.now();
  EXPECT_EQ(ReceiveResponseFromRmio_1(kPort, reply, sizeof reply, 500, 0), -5);
  EXPECT_GE(board.now() - before, 500 * vb::kMs);
}

}  // namespace
