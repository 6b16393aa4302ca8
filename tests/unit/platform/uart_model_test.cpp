// The UART model's timing: bytes move one character time apart, and the
// board has an event only where the program can see something change.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/board.h"
#include "platform/devices/uart.h"

namespace {

using vb::kUs;
using vb::Time;

constexpr uint16_t kBase = 0x10;
constexpr uint16_t kRbr = kBase, kIer = kBase + 1, kFcr = kBase + 2, kLcr = kBase + 3, kMcr = kBase + 4;

struct UartModel : ::testing::Test {
  vb::Board board;
  std::shared_ptr<vb::UartIrqLine> line = std::make_shared<vb::UartIrqLine>(board, vb::Irq::Int0);
  vb::MemoryWire wire;
  vb::Uart uart{board, kBase, vb::UartType::U16950, line, 0};
  Time c = 0;

  // 115200 8N1, 16-byte FIFOs with the receive trigger at 8, the given
  // interrupts on.
  void SetUp() override {
    uart.attach(&wire);
    board.out8(kLcr, 0x80);
    board.out8(kBase, 8);
    board.out8(kBase + 1, 0);
    board.out8(kLcr, 0x03);
    board.out8(kFcr, 0x81);
    board.out8(kMcr, 0x08);
    c = uart.char_time();
  }
  void run_to(Time t) { board.run_until(t); }
};

TEST_F(UartModel, ReceiveInterruptComesAtTheByteItNeedsAndNoEventBefore) {
  struct Case {
    const char* what;
    size_t bytes;
    Time due;  // in character times after the input arrived
    int taken;
  } cases[] = {
      {"the trigger level is reached by the eighth byte", 20, 8, 8},
      {"three bytes: the time-out four character times after the last", 3, 3 + 4, 3},
  };
  for (const auto& k : cases) {
    board.out8(kIer, 0x01);
    board.out8(kFcr, 0x83);       // empty FIFO
    run_to(board.now() + 2 * c);  // the receiver found nothing and stopped
    Time t0 = board.now();
    wire.feed(std::string(k.bytes, 'x'));
    EXPECT_EQ(board.next_event_time(), t0 + k.due * c) << k.what;
    run_to(t0 + k.due * c - 1);
    EXPECT_FALSE(uart.irq_output()) << k.what;
    run_to(t0 + k.due * c);
    EXPECT_TRUE(uart.irq_output()) << k.what;
    EXPECT_EQ(uart.rx_count(), size_t(k.taken)) << k.what;
    board.out8(kIer, 0x00);
    run_to(board.now() + 40 * c);  // the rest of the input in
    wire.incoming.clear();
  }
}

TEST_F(UartModel, InputTakesItsCharacterTimeFromWhenItArrived) {
  run_to(board.now() + 2 * c);
  wire.feed("ab");
  Time t0 = board.now();
  run_to(t0 + 20 * c);
  ASSERT_EQ(uart.rx_count(), 2u);
  Time t1 = board.now();
  wire.feed("c");  // the receiver ran dry long ago: this byte starts again
  run_to(t1 + c - 1);
  EXPECT_EQ(uart.rx_count(), 2u);
  run_to(t1 + c);
  EXPECT_EQ(uart.rx_count(), 3u);
  EXPECT_EQ(board.in8(kRbr), 'a');
}

TEST_F(UartModel, TransmitterEmptyInterruptWhenTheFifoRunsOutAndEveryByteGoesOut) {
  board.out8(kRbr, 'A');
  Time first = board.now();  // into the shifter at once
  for (int i = 1; i < 16; ++i) board.out8(kRbr, uint8_t('A' + i));
  board.out8(kIer, 0x02);  // enabling it while bytes wait raises nothing
  EXPECT_FALSE(uart.irq_output());
  // The FIFO runs empty when the sixteenth byte leaves it for the shifter,
  // at the end of the fifteenth character time.
  Time empty = first + 15 * c;
  EXPECT_EQ(board.next_event_time(), empty);
  run_to(empty - 1);
  EXPECT_FALSE(uart.irq_output());
  run_to(empty);
  EXPECT_TRUE(uart.irq_output());
  run_to(first + 16 * c);
  EXPECT_EQ(wire.take_sent(), "ABCDEFGHIJKLMNOP");
}

}  // namespace
