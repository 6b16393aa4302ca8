#include "platform/host/serial_wire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/board.h"
#include "platform/devices/uart.h"
#include "platform/host/config.h"
#include "platform/rom_board.h"
#include "serial/uart.h"
#include "tests/unit/host_wait.h"

namespace {

struct PtyFixture : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  std::string error;

  void SetUp() override { rom.power_up(); }

  static int open_peer(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // What the peer reads until it has `want` bytes (bounded in host time).
  std::string read_peer(int fd, size_t want) {
    std::string got;
    hostwait::Until(
        board, [&] { return got.size() >= want; },
        [&] {
          char buf[4096];
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n > 0) got.append(buf, size_t(n));
        },
        fd);
    return got;
  }
  // Polls the host side until the wire has n bytes (bounded in host time).
  std::string receive(vb::Wire& w, size_t n) {
    std::string got;
    hostwait::Until(
        board, [&] { return got.size() >= n; },
        [&] {
          for (int c; (c = w.receive()) != -1;) got += char(c);
        });
    return got;
  }
};

TEST_F(PtyFixture, PtyCarriesBytesBothWaysAndShowsLineSettings) {
  auto pty = vb::PtyWire::open(board, 3, &error);
  ASSERT_TRUE(pty) << error;
  int peer = open_peer(pty->path());
  int activity = 0;
  pty->on_activity = [&] { ++activity; };

  ASSERT_EQ(::write(peer, "ping\xff", 5), 5);
  EXPECT_EQ(receive(*pty, 5), "ping\xff");
  EXPECT_GT(activity, 0);

  for (char c : std::string("pong\n")) pty->send(uint8_t(c));
  EXPECT_EQ(read_peer(peer, 5), "pong\n");  // raw: no output translation

  // A PTY keeps the speed and the stop bits (the kernel forces 8 data bits
  // and no parity on it).
  pty->configure({19200, 7, 'E', 2});
  termios t{};
  ASSERT_EQ(::tcgetattr(peer, &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), speed_t(B19200));
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_FALSE(t.c_lflag & (ECHO | ICANON));
  EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
  pty->configure({9600, 8, 'N', 1});
  ASSERT_EQ(::tcgetattr(peer, &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), speed_t(B9600));
  EXPECT_FALSE(t.c_cflag & CSTOPB);
  ::close(peer);
}

// A peer that does not read holds the model back; nothing is dropped.
TEST_F(PtyFixture, SlowReaderHoldsOutputWithoutLoss) {
  auto pty = vb::PtyWire::open(board, 4, &error);
  ASSERT_TRUE(pty) << error;
  int peer = open_peer(pty->path());
  size_t sent = 0;
  for (int i = 0; i < 200000 && pty->can_send(); ++i) pty->send(uint8_t('a' + sent++ % 26));
  ASSERT_FALSE(pty->can_send());
  bool released = false;
  pty->on_activity = [&] { released = true; };
  std::string got;
  hostwait::Until(
      board, [&] { return got.size() >= sent; },
      [&] {
        board.poll_host(0);  // the wire writes what the peer made room for
        char buf[4096];
        ssize_t n = ::read(peer, buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
      });
  ASSERT_EQ(got.size(), sent);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], char('a' + i % 26)) << i;
  EXPECT_TRUE(released);
  EXPECT_TRUE(pty->can_send());
  ::close(peer);
}

// The master is kept open and listed for the next image: opening the same
// port again (as after a re-execution) gives the same PTY.
TEST_F(PtyFixture, SamePtyAfterReopen) {
  std::string first;
  {
    auto pty = vb::PtyWire::open(board, 5, &error);
    ASSERT_TRUE(pty) << error;
    first = pty->path();
  }
  EXPECT_NE(std::string(getenv("GW_PTY_FDS")).find("5:"), std::string::npos);
  auto again = vb::PtyWire::open(board, 5, &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->path(), first);
}

// A terminal as host serial device (here the slave side of a PTY): line
// settings with mark and space parity, raw input, PARMRK-escaped 0xFF.
TEST_F(PtyFixture, DeviceWireAppliesSettingsAndDecodesMarks) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string path = ::ptsname(master);
  auto dev = vb::DeviceWire::open(board, path, &error);
  ASSERT_TRUE(dev) << error;
  dev->configure({4800, 8, 'S', 2});
  termios t{};
  ASSERT_EQ(::tcgetattr(dev->fd(), &t), 0);
  EXPECT_EQ(::cfgetispeed(&t), speed_t(B4800));
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_TRUE(t.c_iflag & PARMRK);
  ASSERT_EQ(::write(master,
                    "a\xff"
                    "b",
                    3),
            3);
  EXPECT_EQ(receive(*dev, 3),
            "a\xff"
            "b");
  dev->send('z');
  EXPECT_EQ(read_peer(master, 1), "z");
  EXPECT_FALSE(vb::DeviceWire::open(board, "/dev/null", &error));
  EXPECT_NE(error.find("not a serial device"), std::string::npos);
  dev.reset();
  ::close(master);
}

// The COM3 driver on a UART model behind a real PTY: open, send, receive.
TEST_F(PtyFixture, DriverOverAPty) {
  auto line = std::make_shared<vb::UartIrqLine>(board, vb::Irq::Int0);
  auto pty = vb::PtyWire::open(board, 3, &error);
  ASSERT_TRUE(pty) << error;
  vb::Uart uart(board, 0x10, vb::UartType::U16950, line, 0);
  uart.attach(pty.get());
  int peer = open_peer(pty->path());
  ASSERT_EQ(InstallCom_3(115200, 8, 2, 2), 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(peer, &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), speed_t(B115200));
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_EQ(ToComBufn_3("to host", 7), 7);
  EXPECT_EQ(WaitTransmitOver_3(), 0);
  EXPECT_EQ(read_peer(peer, 7), "to host");
  ASSERT_EQ(::write(peer, "from host", 9), 9);
  char buf[16];
  int n = 0;
  hostwait::Until(
      board, [&] { return n >= 9; },
      [&] {
        board.idle();
        n += ReadComn_3(buf + n, 16 - n);
      });
  EXPECT_EQ(std::string(buf, size_t(n)), "from host");
  RestoreCom_3();
  ::close(peer);
}

// On a paced board, output waits for the sync point: bytes below the block
// size are written once the line went idle and the board waits, a block of
// kFlushSize bytes at once; nothing is lost or reordered.
TEST_F(PtyFixture, PacedOutputGoesInBlocksInOrder) {
  auto pty = vb::PtyWire::open(board, 6, &error);
  ASSERT_TRUE(pty) << error;
  int peer = open_peer(pty->path());
  board.set_paced(true);
  for (char c : std::string("held")) pty->send(uint8_t(c));
  char probe[8];
  EXPECT_LT(::read(peer, probe, sizeof probe), 0);  // still held
  pty->line_idle();
  std::string got;
  hostwait::Until(
      board, [&] { return got.size() >= 4; },
      [&] {
        board.idle();
        ssize_t n = ::read(peer, probe, sizeof probe);
        if (n > 0) got.append(probe, size_t(n));
      },
      peer);
  EXPECT_EQ(got, "held");
  std::string block;
  for (size_t i = 0; i < vb::FdWire::kFlushSize; ++i) block += char('a' + i % 26);
  for (char c : block) pty->send(uint8_t(c));
  EXPECT_EQ(read_peer(peer, block.size()), block);  // written by size, no board call
  board.set_paced(false);
  ::close(peer);
}

}  // namespace
