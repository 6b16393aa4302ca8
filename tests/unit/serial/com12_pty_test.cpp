// COM1 and COM2 against real PTY peers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/host/serial_wire.h"
#include "proc_serial_fixture.h"
#include "tests/unit/host_wait.h"

namespace {

struct Com12PtyTest : ProcSerialTest {
  std::unique_ptr<vb::PtyWire> pty1, pty2;
  int peer1 = -1, peer2 = -1;

  void SetUp() override {
    ProcSerialTest::SetUp();
    std::string error;
    pty1 = vb::PtyWire::open(hw->board, 1, &error);
    ASSERT_TRUE(pty1) << error;
    pty2 = vb::PtyWire::open(hw->board, 2, &error);
    ASSERT_TRUE(pty2) << error;
    // COM1 is wired straight to channel 0, while COM2 passes through the RS-485 line, which has to
    // turn between request and answer.
    hw->ch0.attach_wire(pty1.get());
    hw->rs485.attach_line(pty2.get());
    // Non-blocking, so that a read with nothing to fetch returns at once and gather can go on
    // running the board.
    peer1 = ::open(pty1->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    peer2 = ::open(pty2->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(peer1, 0);
    ASSERT_GE(peer2, 0);
  }
  void TearDown() override {
    // The order matters: the drivers are closed first, then the wires are detached, and only then
    // are the PTYs destroyed, because the channels were given raw pointers to them. The base class
    // comes last, as the PTYs were opened on its board.
    RestoreCom_1();
    RestoreCom_2();
    hw->ch0.attach_wire(nullptr);
    hw->rs485.attach_line(nullptr);
    if (peer1 >= 0) ::close(peer1);
    if (peer2 >= 0) ::close(peer2);
    pty1.reset();
    pty2.reset();
    ProcSerialTest::TearDown();
  }
  // Runs the board and the host side until `read` has gathered n bytes.
  template <class Read>
  std::string gather(size_t n, Read read) {
    std::string got;
    hostwait::Until(
        hw->board, [&] { return got.size() >= n; },
        [&] {
          // Each round gives the model 1 ms to move bytes before reading. A result of 0 or -1
          // means nothing yet and is skipped. Bytes beyond n are kept, so surplus input makes the
          // caller's comparison fail.
          run_ms(1);
          char buf[64];
          int k = read(buf, int(sizeof buf));
          if (k > 0) got.append(buf, size_t(k));
        });
    return got;
  }
  std::string read_peer(int fd, size_t n) {
    return gather(n, [fd](char* buf, int max) { return int(::read(fd, buf, size_t(max))); });
  }
};

TEST_F(Com12PtyTest, ComOneBothWaysWithDmaReceive) {
  // The 200 bytes sent below are more than three times the 64-byte buffers, so reception has to go
  // on correctly while the reader drains them.
  SetComPortBufferSize_1(64, 64);
  ASSERT_EQ(InstallCom_DMA_1(115200, 8, 0, 1), 0);
  std::string from_host(200, '\0');
  // Multiples of 7 modulo 256 do not repeat within 200 bytes, so a lost or swapped byte shows.
  // They include control values: i = 38 gives 266, which is 0x0A, and i = 73 gives 511, which is
  // 0xFF.
  for (size_t i = 0; i < from_host.size(); ++i) from_host[i] = char(i * 7);
  ASSERT_EQ(::write(peer1, from_host.data(), from_host.size()), ssize_t(from_host.size()));
  EXPECT_EQ(gather(from_host.size(), [](char* b, int m) { return ReadComn_DMA_1(b, m); }), from_host);
  ASSERT_EQ(ToComBufn_1("to the host\r\n", 13), 13);
  EXPECT_EQ(read_peer(peer1, 13), "to the host\r\n");
}

TEST_F(Com12PtyTest, ComTwoRequestAndAnswer) {
  ASSERT_EQ(InstallCom_DMA_2(9600, 8, 0, 1), 0);
  ASSERT_EQ(ToComBufn_2("\x01\x03\x00\x00\x00\x01\x84\x0A", 8), 8);
  // The length is given because the frame contains zero bytes, at which a plain C string would
  // end.
  EXPECT_EQ(read_peer(peer2, 8), std::string("\x01\x03\x00\x00\x00\x01\x84\x0A", 8));
  ASSERT_EQ(::write(peer2, "\x01\x03\x02\x00\x2A\x39\x9B", 7), 7);
  EXPECT_EQ(gather(7, [](char* b, int m) { return ReadComn_DMA_2(b, m); }),
            std::string("\x01\x03\x02\x00\x2A\x39\x9B", 7));
}

}  // namespace
