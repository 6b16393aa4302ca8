/*
 * Drives two serial channels through their I/O registers and compares what reaches an in-memory
 * wire with what a host port would see. Channel 0 sits directly on its wire; channel 1 goes
 * through an RS-485 line that carries one direction at a time. A byte written to a data register
 * is checked on the wire only after the board's clock has been run past its frame time, and fed
 * bytes arrive in the same way. Register accesses use the board built by the fixture, so each test
 * starts with fresh devices.
 */
#include "platform/devices/serial_channel.h"

#include <gtest/gtest.h>

#include "platform/board.h"
#include "platform/cpu.h"
#include "platform/devices/dma.h"
#include "platform/devices/linechip.h"
#include "platform/devices/pic.h"
#include "platform/devices/pio.h"
#include "platform/devices/rs485_line.h"

namespace {

using namespace vb;

struct ChannelFixture : ::testing::Test {
  // The wires are declared first and so are destroyed last, after the channels and the RS-485 line
  // that were given pointers to them.
  MemoryWire wire;
  MemoryWire line;
  Board board;
  Dma dma0{board, 0};
  Dma dma1{board, 1};
  SerialChannel ch0{board, 0, dma0, dma1};
  SerialChannel ch1{board, 1, dma0, dma1};
  Rs485Line rs485{board, ch1};

  void SetUp() override {
    ch0.attach_wire(&wire);
    rs485.attach_line(&line);
  }
  void run_for(Time dt) { board.run_until(board.now() + dt); }
  // Channel 0 at 9600 baud (divisor 260 at 40 MHz), transmitter and receiver on.
  void open0(uint16_t low_bits) {
    // 40 MHz / (16 * 260) is 9615 baud, the rate that the expected settings hold instead of 9600.
    outpw(0xFF88, 260);
    outpw(0xFF80, uint16_t(0x0060 | low_bits));
  }
};

TEST_F(ChannelFixture, ModesMapOntoHostFormats) {
  struct Case {
    uint16_t low;
    uint8_t byte;
    LineSettings want;
    uint8_t on_wire;
  } cases[] = {
      {0x04, 0xC1, {9615, 7, 'N', 1}, 0x41},  // mode 4
      {0x01, 0xC1, {9615, 8, 'N', 1}, 0xC1},  // mode 1
      {0x19, 0xC1, {9615, 7, 'E', 1}, 0x41},  // mode 1, even parity
      {0x09, 0xC1, {9615, 7, 'O', 1}, 0x41},  // mode 1, odd parity
      {0x1B, 0x41, {9615, 8, 'E', 1}, 0x41},  // mode 3, even parity
      {0x0B, 0x41, {9615, 8, 'O', 1}, 0x41},  // mode 3, odd parity
  };
  // The 2 ms are longer than any frame here, about 1 ms, so each byte is out before the next case
  // changes the mode. In the 7-bit formats the top bit is dropped: 0xC1 goes out as 0x41.
  for (auto& c : cases) {
    open0(c.low);
    outpw(0xFF84, c.byte);
    run_for(2 * kMs);
    EXPECT_EQ(wire.settings, c.want) << std::hex << c.low;
    EXPECT_EQ(wire.take_sent(), std::string(1, char(c.on_wire))) << std::hex << c.low;
  }
}

TEST_F(ChannelFixture, NinthBitForcedPerByteShowsAsTwoStopBitsOrSpace) {
  // Parity bit always 1 (EVN set for odd weights) is 8N2; always 0 is space parity.
  for (bool one : {true, false}) {
    open0(0x0B);
    for (uint8_t b : {0x01, 0x03, 0x07, 0x30}) {
      bool odd = __builtin_popcount(b) & 1;
      // The parity choice is written before each byte because it depends on that byte. To force a
      // 1, 0x01 (one bit set) needs even parity and 0x03 (two bits set) needs odd parity; to force
      // a 0 the choice is reversed. The weights 1, 2, 3, 2 make it change at every byte.
      outpw(0xFF80, uint16_t(0x006B | ((odd == one) ? 0x10 : 0)));
      outpw(0xFF84, b);
      run_for(2 * kMs);
    }
    EXPECT_EQ(wire.settings.data_bits, 8);
    EXPECT_EQ(wire.settings.parity, one ? 'N' : 'S');
    EXPECT_EQ(wire.settings.stop_bits, one ? 2 : 1);
    EXPECT_EQ(wire.take_sent(), std::string("\x01\x03\x07\x30"));
  }
}

TEST_F(ChannelFixture, TransmitterTakesOneFrameTimePerByte) {
  open0(0x01);
  outpw(0xFF84, 'a');
  EXPECT_TRUE(inpw(0xFF82) & sc::kThre);  // moved to the shift register at once
  EXPECT_FALSE(inpw(0xFF82) & sc::kTemt);
  outpw(0xFF84, 'b');
  EXPECT_FALSE(inpw(0xFF82) & sc::kThre);
  // 10 bits * 16 * 260 clocks at 40 MHz are 1040 us. The checks stand 20 us before and 20 us after
  // the end of the first frame; one more frame then brings out the second byte, which had waited
  // in the holding register.
  Time frame = ch0.frame_time(8);  // 10 bits at 9615 baud
  EXPECT_NEAR(double(frame), 1040e3, 1e3);
  run_for(frame - 20 * kUs);
  EXPECT_EQ(wire.take_sent(), "");
  run_for(40 * kUs);
  EXPECT_EQ(wire.take_sent(), "a");
  run_for(frame);
  EXPECT_EQ(wire.take_sent(), "b");
  EXPECT_TRUE(inpw(0xFF82) & sc::kTemt);
}

TEST_F(ChannelFixture, ConsolePollOfStatusWorks) {
  open0(0x01);
  for (char c : std::string("hello")) {
    // Nothing here runs the board explicitly, so inpw itself has to advance the time. Otherwise
    // the third byte would wait forever for the holding register.
    while (!(inpw(0xFF82) & 0x0040)) {
    }
    outpw(0xFF84, uint8_t(c));
  }
  run_for(10 * kMs);
  EXPECT_EQ(wire.take_sent(), "hello");
}

TEST_F(ChannelFixture, ReceiveBreakAndErrorClearing) {
  open0(0x01);
  wire.feed("x");
  wire.feed_break();
  run_for(5 * kMs);
  uint16_t st = inpw(0xFF82);
  EXPECT_TRUE(st & sc::kRdr);
  EXPECT_EQ(st & sc::kBreak, sc::kBreak);
  EXPECT_EQ(inpw(0xFF86), 'x');
  // Reading the data register has already taken kRdr away; writing the status back through the
  // mask clears the break bits.
  outpw(0xFF82, inpw(0xFF82) & 0xF9C7);
  EXPECT_EQ(inpw(0xFF82) & (sc::kBreak | sc::kRdr), 0);
}

TEST_F(ChannelFixture, ReceiverHoldsTheWireInsteadOfOverrunning) {
  open0(0x01);
  wire.feed("abc");
  // Long enough for all three bytes, though nobody reads. 'b' is then there right after 'a' is
  // read, while 'c' starts only when 'b' has moved on and needs another frame.
  run_for(10 * kMs);
  EXPECT_EQ(inpw(0xFF86), 'a');
  EXPECT_EQ(inpw(0xFF86), 'b');  // the next byte was held, not lost
  run_for(2 * kMs);
  EXPECT_EQ(inpw(0xFF86), 'c');
  EXPECT_EQ(inpw(0xFF82) & sc::kOverrun, 0);
}

TEST_F(ChannelFixture, InterruptLineIsALevel) {
  open0(0x01);
  outpw(0xFF80, inpw(0xFF80) | sc::kRxie);
  wire.feed("z");
  run_for(2 * kMs);
  EXPECT_TRUE(inpw(0xFF2E) & (1u << int(Irq::Serial0)));
  // Taking the byte withdraws the request without any end of interrupt. Likewise, enabling the
  // transmit interrupt on an idle transmitter raises the request at once.
  inpw(0xFF86);
  EXPECT_FALSE(inpw(0xFF2E) & (1u << int(Irq::Serial0)));
  outpw(0xFF80, inpw(0xFF80) | sc::kTxie);  // holding register empty
  EXPECT_TRUE(inpw(0xFF2E) & (1u << int(Irq::Serial0)));
}

// Sets up DMA channel 0 to copy from channel 0's receive register (0xFF86) to dest, given as a low
// and a high word. The control word goes last because it starts the channel: a byte already
// waiting is moved during that write.
void arm_dma0(uint32_t dest, uint16_t count) {
  outpw(0xFFC0, 0xFF86);
  outpw(0xFFC2, 0);
  outpw(0xFFC4, uint16_t(dest));
  outpw(0xFFC6, uint16_t(dest >> 16));
  outpw(0xFFC8, count);
  outpw(0xFFCA, 0xA366);
}

TEST_F(ChannelFixture, DmaFillsArenaStopsAtTerminalCountAndHoldsTheNextByte) {
  open0(0x01);
  // The receive interrupt is enabled along with DMA so that the test can show that a byte held for
  // DMA does not raise it.
  outpw(0xFF80, uint16_t(inpw(0xFF80) | 0x8000 | sc::kRxie));
  auto* buf = static_cast<uint8_t*>(farmalloc(4));
  uint32_t at = linear_address(buf);
  arm_dma0(at, 4);
  wire.feed("ABCDEF");
  // One microsecond before the fifth frame ends: four bytes have used up the count and 'E' is not
  // yet in.
  run_for(5 * ch0.frame_time(8) - kUs);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ABCD");
  EXPECT_EQ(inpw(0xFFC8), 0);
  EXPECT_FALSE(dma0.running());
  EXPECT_TRUE(inpw(0xFF2E) & (1u << int(Irq::Dma0)));
  run_for(2 * kMs);
  EXPECT_TRUE(inpw(0xFF82) & sc::kRdr);                    // 'E' waits in the receive register
  EXPECT_FALSE(inpw(0xFF2E) & (1u << int(Irq::Serial0)));  // and raises no receive interrupt
  // Arming again moves the held 'E' at once, without running the board. 'F' follows one frame
  // later, so 2 of the 4 transfers remain.
  arm_dma0(at, 4);
  EXPECT_EQ(buf[0], 'E');
  run_for(3 * kMs);
  EXPECT_EQ(buf[1], 'F');
  EXPECT_EQ(inpw(0xFFC8), 2);
}

TEST_F(ChannelFixture, CtsFollowsTheWireAndGatesHardwareHandshake) {
  open0(0x01);
  // Only the first of the four lines differs between the two calls, and kCts follows it. With
  // kFlow set, 'q' stays unsent for several frame times and goes out once that line is true,
  // without being written again.
  wire.set_lines({false, true, false, true});
  EXPECT_FALSE(inpw(0xFF82) & sc::kCts);
  outpw(0xFF80, uint16_t(inpw(0xFF80) | sc::kFlow));
  outpw(0xFF84, 'q');
  run_for(5 * kMs);
  EXPECT_EQ(wire.take_sent(), "");
  wire.set_lines({true, true, false, true});
  EXPECT_TRUE(inpw(0xFF82) & sc::kCts);
  run_for(5 * kMs);
  EXPECT_EQ(wire.take_sent(), "q");
}

// PIO20 is bit 4 of the upper bank, which begins at PIO16, hence 0x0010. The pin works inverted: a
// 0 in the data register makes rts true.
TEST_F(ChannelFixture, RtsPinReachesTheWire) {
  outpw(0xFF76, uint16_t(inpw(0xFF76) | 0x0010));  // PIO20 output
  outpw(0xFF78, uint16_t(inpw(0xFF78) & ~0x0010));
  outpw(0xFF7A, uint16_t(inpw(0xFF7A) & ~0x0010));
  EXPECT_TRUE(wire.rts);
  outpw(0xFF7A, uint16_t(inpw(0xFF7A) | 0x0010));
  EXPECT_FALSE(wire.rts);
}

TEST_F(ChannelFixture, LineChipAnswersItsVersionAndTurnsTheLine) {
  EXPECT_GE(inp(0x101), 2);
  outp(0x103, 0x0B);
  EXPECT_EQ(board.line_chip().control(), 0x0B);
  outpw(0xFF18, 260);
  outpw(0xFF10, 0x0061);
  outpw(0xFF14, 'r');
  EXPECT_TRUE(rs485.transmitting());
  line.feed("s");  // the peer's byte waits while the line transmits
  // Still inside the frame of 'r', so 's' must not have arrived. The next 3 ms cover the rest of
  // 'r' and the whole frame of 's'.
  run_for(ch1.frame_time(8) - 10 * kUs);
  EXPECT_FALSE(inpw(0xFF12) & sc::kRdr);
  run_for(3 * kMs);
  EXPECT_EQ(line.take_sent(), "r");
  EXPECT_EQ(inpw(0xFF16), 's');
}

struct NoChipFixture : ::testing::Test {
  // Static, because it is called to initialize board while the fixture is still being constructed.
  static Profile two_port() {
    Profile p;
    p.line_chip = false;
    return p;
  }
  MemoryWire line;
  Board board{two_port()};
  Dma dma0{board, 0};
  Dma dma1{board, 1};
  SerialChannel ch1{board, 1, dma0, dma1};
  Rs485Line rs485{board, ch1};
  void SetUp() override { rs485.attach_line(&line); }
};

TEST_F(NoChipFixture, Pio31DecidesTheDirection) {
  EXPECT_LT(inp(0x101), 2);
  outpw(0xFF18, 260);
  outpw(0xFF10, 0x0061);
  outpw(0xFF14, 'a');  // receive direction: never reaches the line
  board.run_until(board.now() + 3 * kMs);
  EXPECT_EQ(line.take_sent(), "");
  EXPECT_EQ(rs485.lost_bytes(), 1);
  // Makes PIO31 (bit 15 of the upper bank) an output and drives it high, which selects
  // transmission. 'b' is finished well within the 3 ms, yet 'z' stays held until the pin goes low:
  // the pin turns the line, not the end of the byte.
  outpw(0xFF76, uint16_t(inpw(0xFF76) | 0x8000));
  outpw(0xFF78, uint16_t(inpw(0xFF78) & ~0x8000));
  outpw(0xFF7A, uint16_t(inpw(0xFF7A) | 0x8000));
  line.feed("z");
  outpw(0xFF14, 'b');
  board.run_until(board.now() + 3 * kMs);
  EXPECT_EQ(line.take_sent(), "b");
  EXPECT_FALSE(inpw(0xFF12) & sc::kRdr);  // no reception while transmitting
  outpw(0xFF7A, uint16_t(inpw(0xFF7A) & ~0x8000));
  board.run_until(board.now() + 3 * kMs);
  EXPECT_EQ(inpw(0xFF16), 'z');
}

}  // namespace
