/*
 * Tests the COM2 driver on a half-duplex RS-485 line in two board variants. Start-up sets
 * bUseQR58_2 when it finds the line chip; the baud and format calls then keep codes in CurQR58_2
 * that mirror the chip's control value. Without the chip the driver holds PIO 31 high while it
 * sends. The same request and answer exchange runs on both variants.
 */
#include "serial/com2.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/cpu.h"
#include "platform/devices/linechip.h"
#include "platform/devices/pio.h"
#include "proc_serial_fixture.h"

namespace {

using Com2Test = ProcSerialTest;

struct Com2NoChipTest : ProcSerialTest {
  vb::Profile profile() const override {
    vb::Profile p;
    p.line_chip = false;
    return p;
  }
};

TEST_F(Com2Test, LineChipProbedAtStartAndBaudCodes) {
  EXPECT_EQ(bUseQR58_2, 1);
  EXPECT_EQ(hw->board.line_chip().control(), 0x0F);
  ASSERT_EQ(SetBaudrate_2(9600), 0);
  EXPECT_EQ(hw->board.line_chip().control(), 0x0B);  // bits 7..3 of 0x0F kept
  struct Case {
    uint32_t baud;
    int code;
  } cases[] = {{300, 0}, {1200, 0}, {2400, 1}, {9600, 3}, {57600, 6}, {115200, 7}};
  // Bits 2..0 hold the baud code. Rates below 1200, such as 300, share code 0 with 1200.
  for (auto& c : cases) {
    ASSERT_EQ(SetBaudrate_2(c.baud), 0);
    EXPECT_EQ(CurQR58_2 & 7, c.code) << c.baud;
    EXPECT_EQ(hw->board.line_chip().control(), CurQR58_2);
  }
}

TEST_F(Com2Test, LineChipFrameLengthCodes) {
  struct Case {
    int data, parity, stop, code;
  } cases[] = {{8, 0, 1, 0}, {8, 1, 1, 1}, {8, 1, 2, 2}, {7, 0, 1, 0}, {7, 1, 2, 1}};
  CurQR58_2 = 0xFF;
  for (auto& c : cases) {
    ASSERT_EQ(SetDataFormat_2(c.data, c.parity, c.stop), 0);
    EXPECT_EQ((CurQR58_2 >> 3) & 3, c.code) << c.data << c.parity << c.stop;
    EXPECT_EQ(CurQR58_2 & 0xE0, 0);
    EXPECT_EQ(CurQR58_2 & 7, 7);
  }
  uint8_t before = CurQR58_2;
  EXPECT_EQ(SetDataFormat_2(8, 3, 2), -3);
  EXPECT_EQ(CurQR58_2, before);
}

TEST_F(Com2NoChipTest, NoChipSeenAtStart) {
  EXPECT_EQ(bUseQR58_2, 0);
  ASSERT_EQ(SetBaudrate_2(9600), 0);
  EXPECT_EQ(CurQR58_2, 0x0F);
}

TEST_F(Com2NoChipTest, Pio31HeldHighAroundABreak) {
  ASSERT_EQ(InstallCom_2(9600, 8, 0, 1), 0);
  EXPECT_FALSE(hw->board.pio().level(31));
  auto& board = hw->board;
  board.trace_bus(true);
  // Starts at -1 so that the test fails if the callback never runs during the break.
  int16_t mid = -1;
  bool mid_break = false;
  board.schedule_in(50 * vb::kMs, [&] {
    mid = Rs485Tx;
    mid_break = hw->line2.break_out;
  });
  SendBreak_2(100);
  board.trace_bus(false);
  vb::Time pin_up = 0, pin_down = 0, brk_on = 0, brk_off = 0;
  // Keeps the first rise of the pin and the last fall after it, but the first start and first end
  // of the break, so the checks below prove that the pin encloses the break. Time 0 stands for
  // "not seen".
  for (auto& a : board.bus_trace()) {
    if (!a.write) continue;
    if (a.port == 0xFF7A && (a.value & 0x8000) && !pin_up) pin_up = a.at;
    if (a.port == 0xFF7A && !(a.value & 0x8000) && pin_up) pin_down = a.at;
    if (a.port == 0xFF10 && (a.value & 0x0800) && !brk_on) brk_on = a.at;
    if (a.port == 0xFF10 && !(a.value & 0x0800) && brk_on && !brk_off) brk_off = a.at;
  }
  ASSERT_TRUE(pin_up && pin_down && brk_on && brk_off);
  EXPECT_LT(pin_up, brk_on);
  EXPECT_LT(brk_off, pin_down);
  EXPECT_GE(brk_off - brk_on, 100 * vb::kMs);
  EXPECT_EQ(mid, 1);
  EXPECT_TRUE(mid_break);
  EXPECT_EQ(Rs485Tx, 0);
  EXPECT_FALSE(hw->line2.break_out);
}

// A master's request and the slave's answer on the half-duplex line.
void request_answer(ProcSerialTest& t) {
  ASSERT_EQ(InstallCom_DMA_2(9600, 8, 0, 1), 0);
  // The explicit lengths are needed because both messages contain zero bytes, which would end a C
  // string.
  const std::string request("\x01\x03\x00\x00\x00\x02\xC4\x0B", 8);
  const std::string answer("\x01\x03\x04\x00\x2A\x00\x07\x1B\x2C", 9);
  ASSERT_EQ(ToComBufn_2(request.data(), int(request.size())), 8);
  std::string got;
  bool answered = false;
  // Bounds the wait to 2000 steps of 0.1 ms, 200 ms in all; the 17 characters need about 18 ms at
  // 9600 baud.
  for (int i = 0; i < 2000 && got.size() < answer.size(); ++i) {
    // Answering as soon as the last request byte is out leaves the driver no spare time: a line
    // still turned to sending would lose the first bytes of the answer.
    if (!answered && t.hw->line2.sent.size() == request.size()) {
      t.hw->line2.feed(answer);  // the slave answers at once
      answered = true;
    }
    char buf[32];
    int n = ReadComn_DMA_2(buf, sizeof buf);
    got.append(buf, size_t(n));
    t.run_ms(0.1);
  }
  EXPECT_EQ(t.hw->line2.take_sent(), request);
  EXPECT_EQ(got, answer);  // no echo of the request
  EXPECT_EQ(t.hw->rs485.lost_bytes(), 0);
  EXPECT_EQ(Rs485Tx, 0);
}

TEST_F(Com2Test, HalfDuplexRequestAnswerWithTheChip) { request_answer(*this); }
TEST_F(Com2NoChipTest, HalfDuplexRequestAnswerOnPio31) { request_answer(*this); }

// Size 8 holds 7 bytes, so the eighth sets the overflow state; after one read IsCom_2 gives 1
// again.
TEST_F(Com2Test, FullRingLeavesOnlyTheFlag) {
  SetComPortBufferSize_2(8, 8);
  ASSERT_EQ(InstallCom_2(115200, 8, 0, 1), 0);
  hw->line2.feed("abcdefgh");
  run_ms(2);
  EXPECT_EQ(IsCom_2(), -7);
  EXPECT_EQ(ReadCom_2(), 'a');
  EXPECT_EQ(IsCom_2(), 1);
}

// Eleven bytes in 8 leave 'd' as the oldest. The block read stops at the end of the storage after
// 5 bytes, ReadCom_2 continues with 'i' at offset 0, and the last read gets 'j' and 'k'.
TEST_F(Com2Test, DmaReaderOnChannelOne) {
  SetComPortBufferSize_2(8, 8);
  ASSERT_EQ(InstallCom_DMA_2(115200, 8, 0, 1), 0);
  hw->line2.feed("abcdefghijk");
  run_ms(2);
  EXPECT_EQ(DataSizeInCom_DMA_2(), 8);
  char buf[16];
  EXPECT_EQ(ReadComn_DMA_2(buf, 16), 5);
  EXPECT_EQ(std::string(buf, 5), "defgh");
  EXPECT_EQ(ReadCom_2(), 'i');
  EXPECT_EQ(ReadComn_DMA_2(buf, 16), 2);
  EXPECT_EQ(ReadCom_2(), -6);
  RestoreCom_2();
  EXPECT_EQ(inpw(0xFF36), 0x0F);
  EXPECT_EQ(getvect(0x0B), OldVectB);
}

TEST_F(Com2Test, FailedOpenLeavesThePortClosedAndHarmless) {
  isr_t before = getvect(0x11);
  EXPECT_EQ(InstallCom_DMA_2(9600, 8, 5, 1), -3);
  EXPECT_EQ(InstallCom_2(0, 8, 0, 1), -13);
  EXPECT_EQ(RestoreCom_2(), 0);
  EXPECT_EQ(getvect(0x11), before);
  EXPECT_EQ(ToCom_2('a'), -5);
  EXPECT_EQ(IsCom_2(), 0);
  EXPECT_EQ(ReadCom_2(), -6);
  char buf[4];
  EXPECT_EQ(ReadComn_DMA_2(buf, 4), 0);
}

TEST_F(Com2Test, SendsWithTheFormatEmulation) {
  ASSERT_EQ(InstallCom_2(9600, 8, 3, 1), 0);  // mark parity: two stop bits on the wire
  ToComBufn_2("AC", 2);
  EXPECT_EQ(WaitTransmitOver_2(), 0);
  EXPECT_EQ(hw->line2.take_sent(), "AC");
  EXPECT_EQ(hw->line2.settings.stop_bits, 2);
  EXPECT_EQ(hw->line2.settings.parity, 'N');
}

}  // namespace
