/*
 * Drives the interrupt and DMA receive paths of the COM1 driver on a simulated board and judges
 * them by the in-memory wire, the control registers and the driver's globals. Simulated time moves
 * in run_ms or while a driver call waits, so a test feeds the wire, lets time pass and then looks.
 * Ring sizes are set before the port is opened, because opening allocates the rings.
 */
#include "serial/com1.h"

#include <gtest/gtest.h>

#include <string>

#include "board/console.h"
#include "platform/cpu.h"
#include "proc_serial_fixture.h"

namespace {

using vb::LineSettings;

using Com1Test = ProcSerialTest;

TEST_F(Com1Test, DebugOutputPollsChannelZeroAsTheRomLeftIt) {
  _dPuts("boot\r\n");
  run_ms(1);
  EXPECT_EQ(hw->wire1.take_sent(), "boot\r\n");
  // The rate follows from the divisor: 2500000 / 22 = 113636.4, not the nominal 115200.
  EXPECT_EQ(hw->wire1.settings.baud, 113636u);  // divisor 22 at 40 MHz
}

// The divisor is __BaudDiv__ / baud, rounded to nearest, and must fit 16 bits: 2500000 / 39 =
// 64102.6 gives 64103, while 2500000 / 38 = 65789 is refused.
TEST_F(Com1Test, BaudRangeAndDivisorPerCpuClock) {
  struct Case {
    uint32_t baud_div, baud;
    int result;
    uint16_t divisor;
  } cases[] = {
      {2500000, 1, -13, 0},     {2500000, 2500000, 0, 1}, {2500000, 2500001, -13, 0}, {2500000, 115200, 0, 22},
      {2500000, 38, -13, 0},    {2500000, 39, 0, 64103},  {5000000, 76, -13, 0},      {5000000, 77, 0, 64935},
      {5000000, 115200, 0, 43}, {1267200, 19, -13, 0},    {1267200, 9600, 0, 132},
  };
  for (auto& c : cases) {
    __BaudDiv__ = c.baud_div;
    // A marker value, so that a refused rate can be seen to leave the divisor register alone.
    outpw(0xFF88, 0x1234);
    EXPECT_EQ(SetBaudrate_1(c.baud), c.result) << c.baud_div << " " << c.baud;
    EXPECT_EQ(inpw(0xFF88), c.result ? 0x1234 : c.divisor) << c.baud_div << " " << c.baud;
  }
}

// Some formats are built from others. Mark parity on 8 data bits goes out as a second stop bit,
// since both are a 1 on the line. With 7 data bits, mark parity or a second stop bit becomes bit 7
// of an 8-bit character, so 'A' 0x41 is sent as 0xC1. With 8 data bits and even parity the second
// stop bit is dropped.
TEST_F(Com1Test, FormatsAsAHostTtySeesThem) {
  struct Case {
    int data, parity, stop;
    LineSettings want;
    std::string sent;  // "AC" written
  } cases[] = {
      {8, 0, 1, {9600, 8, 'N', 1}, "AC"},       {8, 1, 1, {9600, 8, 'E', 1}, "AC"},
      {8, 2, 1, {9600, 8, 'O', 1}, "AC"},       {8, 1, 2, {9600, 8, 'E', 1}, "AC"},
      {8, 0, 2, {9600, 8, 'N', 2}, "AC"},       {8, 3, 1, {9600, 8, 'N', 2}, "AC"},
      {8, 4, 1, {9600, 8, 'S', 1}, "AC"},       {7, 0, 1, {9600, 7, 'N', 1}, "AC"},
      {7, 1, 1, {9600, 7, 'E', 1}, "AC"},       {7, 2, 1, {9600, 7, 'O', 1}, "AC"},
      {7, 0, 2, {9600, 8, 'N', 1}, "\xC1\xC3"}, {7, 3, 1, {9600, 8, 'N', 1}, "\xC1\xC3"},
      {7, 4, 1, {9600, 8, 'N', 1}, "AC"},
  };
  for (auto& c : cases) {
    ASSERT_EQ(InstallCom_1(9600, c.data, c.parity, c.stop), 0);
    EXPECT_EQ(ToComBufn_1("AC", 2), 2);
    run_ms(5);
    LineSettings got = hw->wire1.settings;
    // The real rate is 2500000 / 260 = 9615, so it is overwritten to compare the frame format
    // alone.
    got.baud = 9600;
    EXPECT_EQ(got, c.want) << c.data << c.parity << c.stop;
    EXPECT_EQ(hw->wire1.take_sent(), c.sent) << c.data << c.parity << c.stop;
    RestoreCom_1();
  }
}

TEST_F(Com1Test, RejectedFormatChangesNothing) {
  ASSERT_EQ(InstallCom_1(9600, 8, 1, 1), 0);
  uint16_t before = inpw(0xFF80);
  EXPECT_EQ(SetDataFormat_1(8, 3, 2), -3);
  EXPECT_EQ(SetDataFormat_1(6, 0, 1), -2);
  EXPECT_EQ(SetDataFormat_1(8, 5, 1), -3);
  EXPECT_EQ(inpw(0xFF80), before);
  EXPECT_EQ(_SetB8_1, 0);
}

// With 7 data and 2 stop bits the line carries 8-bit characters, and the peer's first stop bit
// arrives as bit 7. The driver strips it: 0xC1 & 0x7F = 0x41.
TEST_F(Com1Test, SevenBitsReceiveMasked) {
  ASSERT_EQ(InstallCom_1(9600, 7, 0, 2), 0);
  hw->wire1.feed("\xC1");
  run_ms(3);
  EXPECT_EQ(ReadCom_1(), 0x41);
}

// One slot of the ring stays empty, so size 16 holds 15 bytes and the sixteenth, 'f', is lost.
// IsCom_1 then gives -7, and 1 once a byte has been read.
TEST_F(Com1Test, InterruptRingOverflowAndRecovery) {
  SetComPortBufferSize_1(16, 16);
  ASSERT_EQ(InstallCom_1(115200, 8, 0, 1), 0);
  uint32_t lost = lLostDataNo_1;
  hw->wire1.feed("0123456789abcdef");
  run_ms(5);
  EXPECT_EQ(IsCom_1(), -7);
  EXPECT_EQ(lLostDataNo_1, lost + 1);
  EXPECT_EQ(ReadCom_1(), '0');
  EXPECT_EQ(IsCom_1(), 1);
  std::string rest;
  for (int c; (c = ReadCom_1()) >= 0;) rest += char(c);
  EXPECT_EQ(rest, "123456789abcde");
}

// Both limits are strict: exactly 4 free sends no XOFF and exactly 8 free sends no XON. The gap
// between them keeps the two from alternating around one fill level.
TEST_F(Com1Test, XonXoffThresholds) {
  SetComPortBufferSize_1(16, 16);  // XOFF below 4 free, XON above 8 free
  SetXonXoffControlMode_1(1);
  ASSERT_EQ(InstallCom_1(115200, 8, 0, 1), 0);
  hw->wire1.feed("abcdefghijk");  // 11 stored, 4 free
  run_ms(3);
  EXPECT_EQ(hw->wire1.take_sent(), "");
  hw->wire1.feed("l");  // 3 free
  run_ms(1);
  EXPECT_EQ(hw->wire1.take_sent(), "\x13");
  for (int i = 0; i < 5; ++i) ReadCom_1();  // 7 unread, 8 free
  run_ms(1);
  EXPECT_EQ(hw->wire1.take_sent(), "");
  ReadCom_1();  // 9 free
  run_ms(1);
  EXPECT_EQ(hw->wire1.take_sent(), "\x11");
}

TEST_F(Com1Test, ReceivedXoffHoldsOutputUntilXon) {
  SetXonXoffControlMode_1(1);
  ASSERT_EQ(InstallCom_1(115200, 8, 0, 1), 0);
  hw->wire1.feed("\x13");
  run_ms(1);
  ToComBufn_1("held", 4);
  run_ms(3);
  EXPECT_EQ(hw->wire1.take_sent(), "");
  hw->wire1.feed("\x11");
  run_ms(3);
  EXPECT_EQ(hw->wire1.take_sent(), "held");
  EXPECT_EQ(IsCom_1(), 0);  // neither byte was stored
}

// The twelfth byte leaves 3 free and triggers XOFF; the thirteenth sends no second one. Without
// the XON from ClearCom_1 the peer would stay stopped with the ring empty.
TEST_F(Com1Test, ClearOfAFullRingReleasesThePeer) {
  SetComPortBufferSize_1(16, 16);
  SetXonXoffControlMode_1(1);
  ASSERT_EQ(InstallCom_1(115200, 8, 0, 1), 0);
  hw->wire1.feed("abcdefghijklm");
  run_ms(3);
  EXPECT_EQ(hw->wire1.take_sent(), "\x13");
  ClearCom_1();
  run_ms(1);
  EXPECT_EQ(hw->wire1.take_sent(), "\x11");
}

// With CTS off the bytes are queued and bTxEnabled_1 drops to 0. The receive poll finds CTS back
// and restarts the transmitter, so a caller that is just waiting for an answer still gets its
// request out.
TEST_F(Com1Test, CtsGatedTransmitterRestartsWhenCtsReturns) {
  ASSERT_EQ(InstallCom_1(115200, 8, 0, 1), 0);
  SetCtsControlMode_1(1);
  hw->wire1.set_lines({false, true, false, true});
  ToComBufn_1("abc", 3);
  run_ms(2);
  EXPECT_EQ(hw->wire1.take_sent(), "");
  EXPECT_EQ(bTxEnabled_1, 0);
  hw->wire1.set_lines({true, true, false, true});
  char buf[8];
  ReadComn_DMA_1(buf, sizeof buf);  // any main-loop poll, no new write
  run_ms(2);
  EXPECT_EQ(hw->wire1.take_sent(), "abc");
}

// Mode 3 is stored as 2, and SetRtsControlMode_1 moves the CTS mode along with the RTS mode. Mode
// 2 raises RTS even after SetRtsInactive_1 dropped it. CTS mode 7 is ignored.
TEST_F(Com1Test, FlowControlModes) {
  ASSERT_EQ(InstallCom_1(9600, 8, 0, 1), 0);
  EXPECT_TRUE(hw->wire1.rts);  // asserted after opening
  SetRtsInactive_1();
  EXPECT_FALSE(hw->wire1.rts);
  SetRtsControlMode_1(3);
  EXPECT_EQ(GetRtsControlMode_1(), 2);
  EXPECT_EQ(GetCtsControlMode_1(), 2);
  EXPECT_TRUE(inpw(0xFF80) & 0x0200);
  EXPECT_TRUE(hw->wire1.rts);  // the channel drives it now
  SetRtsControlMode_1(0);
  EXPECT_EQ(GetRtsControlMode_1(), 0);
  EXPECT_EQ(GetCtsControlMode_1(), 0);
  EXPECT_FALSE(inpw(0xFF80) & 0x0200);
  SetCtsControlMode_1(7);
  EXPECT_EQ(GetCtsControlMode_1(), 0);
}

TEST_F(Com1Test, ModemStatusFollowsCts) {
  ASSERT_EQ(InstallCom_1(9600, 8, 0, 1), 0);
  hw->wire1.set_lines({true, true, false, true});
  EXPECT_EQ(GetCtsStatus_1(), 2);
  GetMSR_1();
  ClrMsrChanged_1();
  hw->wire1.set_lines({false, true, false, true});
  // Bit 4 is the CTS level and bit 0 its change flag: 0x01 means CTS went off, 0x11 that it came
  // back.
  EXPECT_EQ(GetCurMsr_1(), 0x01);
  ClrMsrChanged_1();
  hw->wire1.set_lines({true, true, false, true});
  EXPECT_EQ(GetCurMsr_1(), 0x11);
  EXPECT_EQ(GetMsrChanged_1(), 1);
}

TEST_F(Com1Test, BreakSentAndReceived) {
  ASSERT_EQ(InstallCom_1(115200, 8, 0, 1), 0);
  SetBreakMode_1(1);
  EXPECT_TRUE(hw->wire1.break_out);
  SetBreakMode_1(0);
  EXPECT_FALSE(hw->wire1.break_out);
  hw->wire1.feed_break();
  hw->wire1.feed("x");
  run_ms(2);
  EXPECT_EQ(IsDetectBreak_1(), 1);
  EXPECT_EQ(IsDetectBreak_1(), 0);
  EXPECT_EQ(ReadCom_1(), 'x');
}

// A refused open leaves vector 0x14 as found, and the close after it must not write back a vector
// that was never saved. Calls on the closed port return an error or zero.
TEST_F(Com1Test, FailedOpenLeavesThePortClosedAndHarmless) {
  isr_t before = getvect(0x14);
  uint16_t ctl = inpw(0xFF80);
  EXPECT_EQ(InstallCom_1(1, 8, 0, 1), -13);
  EXPECT_EQ(err_1, uint8_t(-13));
  EXPECT_EQ(inpw(0xFF80), ctl);
  EXPECT_EQ(InstallCom_1(9600, 9, 0, 1), -2);
  EXPECT_EQ(RestoreCom_1(), 0);
  EXPECT_EQ(getvect(0x14), before);
  EXPECT_EQ(ToCom_1('a'), -5);
  EXPECT_EQ(ToComBufn_1("abc", 3), 0);
  EXPECT_EQ(ReadCom_1(), -6);
  EXPECT_EQ(IsCom_1(), 0);
  char buf[4];
  EXPECT_EQ(ReadComn_DMA_1(buf, 4), 0);
  EXPECT_EQ(WaitTransmitOver_1(), 0);
}

TEST_F(Com1Test, NoMemoryFailsCleanly) {
  SetComPortBufferSize_1(0x7FFF, 0x7FFF);
  std::vector<void*> hog;
  while (void* p = farmalloc(0x8000)) hog.push_back(p);
  isr_t before = getvect(0x14);
  EXPECT_EQ(InstallCom_1(9600, 8, 0, 1), -20);
  EXPECT_TRUE(get_flags() & kCpuFlagIF);
  EXPECT_EQ(getvect(0x14), before);
  EXPECT_EQ(InKR52Buf_1, nullptr);
  EXPECT_EQ(OutKR52Buf_1, nullptr);
  for (void* p : hog) farfree(p);
}

TEST_F(Com1Test, BlockWriteRules) {
  SetComPortBufferSize_1(16, 8);
  ASSERT_EQ(InstallCom_1(9600, 8, 0, 1), 0);
  EXPECT_EQ(ToComBufn_1(nullptr, 5), 0);
  EXPECT_EQ(ToComBufn_1("x", 0), 0);
  // 7 fit the ring, the rest waits for room byte by byte within the time-out.
  SetComTimeout_1(1);
  EXPECT_EQ(ToComBufn_1("0123456789ABCDEFGHIJ", 20), 9);  // two more leave the ring in 1 ms at 9600
  run_ms(30);
  EXPECT_EQ(hw->wire1.take_sent(), "012345678");
  EXPECT_EQ(GetTxBufferFreeSize_1(), 7);
  EXPECT_EQ(WaitTransmitOver_1(), 0);
}

TEST_F(Com1Test, PrintComFormatsAndCutsLongTexts) {
  ASSERT_EQ(InstallCom_1(115200, 8, 0, 1), 0);
  EXPECT_EQ(printCom_1("Error: (%d)Out of memory(size=%d)!", 2, 1460), 35);
  EXPECT_EQ(WaitTransmitOver_1(), 0);
  EXPECT_EQ(hw->wire1.take_sent(), "Error: (2)Out of memory(size=1460)!");
  std::string big(300, 'x');
  EXPECT_EQ(printCom_1("%s", big.c_str()), 255);
  EXPECT_EQ(WaitTransmitOver_1(), 0);
  EXPECT_EQ(hw->wire1.take_sent(), std::string(255, 'x'));
}

// --- DMA receive -----------------------------------------------------------

struct Com1DmaTest : ProcSerialTest {
  // The base SetUp sets the sizes to 1024, so the 8-byte storage has to be set after it and before
  // the open.
  void SetUp() override {
    ProcSerialTest::SetUp();
    SetComPortBufferSize_1(8, 64);
    ASSERT_EQ(InstallCom_DMA_1(115200, 8, 0, 1), 0);
  }
  // A 10-bit character at 115200 baud lasts 0.087 ms, so 0.1 ms a byte plus 0.2 ms lets the last
  // one arrive.
  void feed(const std::string& s) {
    hw->wire1.feed(s);
    run_ms(0.1 * double(s.size()) + 0.2);
  }
  std::string read(int max = 64) {
    char buf[64];
    int n = ReadComn_DMA_1(buf, max);
    return std::string(buf, size_t(n < 0 ? 0 : n));
  }
};

// Six bytes leave the writer at offset 6: 'g' and 'h' fill offsets 6 and 7, and 'i' to 'k' go to 0
// to 2. A caller must read again until it gets 0 bytes.
TEST_F(Com1DmaTest, WrapsAtTheEndOfTheStorage) {
  feed("abcdef");
  EXPECT_EQ(read(), "abcdef");
  feed("ghijk");
  EXPECT_EQ(DataSizeInCom_DMA_1(), 5);
  EXPECT_EQ(read(), "gh");  // one contiguous stretch per call
  EXPECT_EQ(read(), "ijk");
  EXPECT_EQ(read(), "");
  EXPECT_EQ(ReadCom_1(), -6);
  EXPECT_EQ(IsCom_1(), 0);
}

// Unlike the interrupt ring, the DMA storage uses all 8 bytes. The writer is then back at the
// reader's offset, as when empty, and the count must tell the two apart.
TEST_F(Com1DmaTest, FullStorageReportsItsSize) {
  feed("abcdefgh");
  EXPECT_EQ(DataSizeInCom_DMA_1(), 8);
  EXPECT_EQ(IsCom_1(), 1);
  EXPECT_EQ(read(), "abcdefgh");
  EXPECT_EQ(read(), "");
}

// With 11 bytes in 8, 'i' to 'k' overwrite offsets 0 to 2, so the oldest survivor is 'd' at offset
// 3 and the first read runs from there to the end. With 20 bytes, 'q' to 't' overwrite 0 to 3 and
// 'm' at 4 is the oldest.
TEST_F(Com1DmaTest, OvertakenReaderSkipsToTheOldestSurvivingBytes) {
  struct Case {
    std::string in;
    std::string first, second;
  } cases[] = {
      {"abcdefghijk", "defgh", "ijk"},           // lapped once, writer past the reader
      {"abcdefghijklmnopqrst", "mnop", "qrst"},  // two laps
  };
  for (auto& c : cases) {
    ClearCom_1();
    feed(c.in);
    EXPECT_EQ(DataSizeInCom_DMA_1(), 8);
    EXPECT_NE(IsCom_1(), -7);
    EXPECT_EQ(read(), c.first);
    EXPECT_EQ(read(), c.second);
    EXPECT_EQ(read(), "");  // nothing is copied twice
    feed("xy");
    EXPECT_EQ(read(), "xy");
  }
}

TEST_F(Com1DmaTest, TerminalCountBeforeItsInterrupt) {
  feed("abcde");
  EXPECT_EQ(read(), "abcde");
  // The channel reaches its end (5 + 3 = 8) while DmaWrapCount_1 still says 0. The waiting size
  // has to be right in this gap too, or the three bytes would be missed.
  disable();  // the DMA interrupt stays pending
  hw->wire1.feed("fgh");
  run_ms(1);
  EXPECT_EQ(inpw(0xFFC8), 0);
  EXPECT_EQ(DmaWrapCount_1, 0);
  EXPECT_EQ(DataSizeInCom_DMA_1(), 3);
  EXPECT_EQ(read(), "fgh");
  EXPECT_EQ(DataSizeInCom_DMA_1(), 0);
  hw->wire1.feed("ij");  // held while the channel is stopped
  run_ms(1);
  enable();
  run_ms(1);
  EXPECT_EQ(DmaWrapCount_1, 0);
  EXPECT_EQ(read(), "ij");
}

TEST_F(Com1DmaTest, ClearRestartsAndSevenBitsAreMasked) {
  feed("abc");
  EXPECT_EQ(ClearCom_1(), 0);
  EXPECT_EQ(DataSizeInCom_DMA_1(), 0);
  SetDataFormat_1(7, 0, 1);
  feed("\xC4");
  EXPECT_EQ(ReadCom_1(), 0x44);
}

TEST_F(Com1DmaTest, CloseRestoresTheVectorsAndStopsTheChannel) {
  RestoreCom_1();
  EXPECT_EQ(inpw(0xFF34), 0x0F);
  EXPECT_FALSE(hw->dma0.running());
  EXPECT_EQ(getvect(0x0A), OldVectA);
}

}  // namespace
