/*
 * Tests the calls that take a port number, the probe that counts fitted ports, and the interrupt
 * lines that COM3 with COM6, COM4 with COM7 and COM5 with COM8 share. Two ports on one line use
 * one vector and one saved old handler, so opening or closing one must leave its partner working.
 * Whether a byte came in by interrupt is judged from the free space of the input ring.
 */
#include <string>

#include "platform/cpu.h"
#include "tests/unit/serial/uart_fixture.h"

namespace {

TEST_F(UartFixture, GenericCallsCheckThePortAndUseTheNullEntries) {
  EXPECT_EQ(IsCom(0), 0);
  EXPECT_EQ(IsCom(9), 0);
  EXPECT_EQ(ReadCom(0), -1);
  EXPECT_EQ(ToComBufn(9, "x", 1), -1);
  EXPECT_EQ(SetBaudrate(-1, 9600), -1);
  EXPECT_EQ(Chk_Port(8), 0);
  EXPECT_EQ(Chk_Port(0), -1);
  EXPECT_EQ(GetCtsStatus(2), 1);
  EXPECT_EQ(GetCtsStatus(6), 1);
  for (int p : {1, 2, 3, 5, 6, 7, 8}) EXPECT_EQ(GetDsrStatus(p), 1) << p;
  EXPECT_EQ(GetMSR(2), 0);
  EXPECT_EQ(GetComFifoTriggerLevel(1), 1);
  EXPECT_EQ(SetComFifoTriggerLevel(2, 14), 0);
  EXPECT_EQ(GetComFifoTriggerLevel(2), 1);
  EXPECT_EQ(SetRtsControlMode(7, 2), 0);
  EXPECT_EQ(GetRtsControlMode(7), 0);
  EXPECT_EQ(ToComBufn_[0], ToComBufn_[0]);
  // The function tables are indexed by the port number itself, without subtracting one. COM4 has a
  // real DSR function here, which is why port 4 is missing from the loop above.
  EXPECT_EQ(GetDsrStatus_[4], GetDsrStatus_4);
  EXPECT_EQ(SetDtrActive_[3], static_cast<ComVoidFn>(VoidNull));
}

// The count starts from the 2 processor ports and stops at the first gap from COM3 on: with COM3,
// COM4 and COM6 fitted it gives 4, and with COM3 empty it stays 2.
TEST_F(UartFixture, PortCountProbe) {
  struct Case {
    std::vector<std::string> fitted;
    int count;
  } cases[] = {{{}, 2},
               {{"16550"}, 3},
               {{"", "16950", "16950"}, 2},
               {{"16950", "16850", "16550", "16950", "16950", "16950"}, 8},
               {{"16950", "16950", "", "16950"}, 4}};
  for (auto& c : cases) {
    for (auto& u : uarts) u.reset();
    fit(c.fitted);
    EXPECT_EQ(GetComportNumber(), c.count);
  }
}

// The UART's interrupt output is gated by OUT2; the probe puts the MCR of an
// open port back, so a probe while COM3 is open keeps it receiving.
TEST_F(UartFixture, Out2GatesTheInterruptAndTheProbeKeepsIt) {
  fit({"16950"});
  ASSERT_EQ(InstallCom_3(115200, 8, 0, 1), 0);
  // Mode 2 sets an extra MCR bit, so the comparison shows that the probe puts back more than the
  // value set at opening.
  SetCtsControlMode(3, 2);
  uint8_t mcr = uart(3).mcr();
  EXPECT_EQ(GetComportNumber(), 3);
  EXPECT_EQ(uart(3).mcr(), mcr);
  // The ring's free space shows what the interrupt delivered (IsCom would
  // take the byte from the FIFO itself).
  auto delivered = [] { return GetInputBufFreeSize_3() < 1023; };
  wire(3).feed("a");
  ASSERT_TRUE(run_until(delivered));
  EXPECT_EQ(ReadCom(3), 'a');

  // With OUT2 off the byte waits in the FIFO and no interrupt comes. Setting the bit again
  // delivers it, although it arrived earlier.
  ClearMCR_Bit_3(0x08);
  wire(3).feed("b");
  run_for(5 * vb::kMs);
  EXPECT_TRUE(uart(3).rx_count() == 1 && !uart(3).irq_output());
  EXPECT_FALSE(delivered());
  SetMCR_Bit_3(0x08);
  ASSERT_TRUE(run_until(delivered));
  EXPECT_EQ(ReadCom(3), 'b');
}

TEST_F(UartFixture, PrintComCutsLongTexts) {
  fit({"16950"});
  ASSERT_EQ(InstallCom_3(921600, 8, 0, 1), 0);
  EXPECT_EQ(printCom(3, "v=%d", 42), 4);
  std::string longer(300, 'q');
  EXPECT_EQ(printCom(3, "%s", longer.c_str()), 159);
  ASSERT_TRUE(run_until([&] { return wire(3).sent.size() == 163; }));
  EXPECT_EQ(wire(3).take_sent(), "v=42" + std::string(159, 'q'));
}

// --- shared interrupt lines ---------------------------------------------------------

void original_isr() {}

TEST_F(UartFixture, PairOpenAndCloseRestoreVectorAndControl) {
  fit({"16550", "", "", "16850"});
  setvect(0x0C, original_isr);
  outpw(0xFF38, 0x000F);  // masked
  // COM6 opens first on the shared line. Its opener has to clear COM3's IER, or a source enabled
  // there could hold the line with no handler to serve it.
  outp(0x10 + 1, 0x05);   // something in COM3's IER
  ASSERT_EQ(InstallCom_6(9600, 8, 0, 1), 0);
  EXPECT_EQ(getvect(0x0C), UartIsr_36);
  EXPECT_EQ(inpw(0xFF38), 0x15);
  EXPECT_EQ(uart(3).ier(), 0);
  EXPECT_EQ(uart(3).mcr(), 0x0B);  // a 16C850 opener sets the partner's MCR
  ASSERT_EQ(InstallCom_3(9600, 8, 0, 1), 0);
  // The saved handler is the one found before either port opened, not UartIsr_36, even though COM3
  // opened second. The vector is restored when the last of the two closes.
  EXPECT_EQ(OldUartVect_3, original_isr);
  EXPECT_EQ(RestoreCom_3(), 0);
  EXPECT_EQ(getvect(0x0C), UartIsr_36);
  EXPECT_EQ(DoUart_3, nullptr);
  EXPECT_NE(DoUart_6, nullptr);
  EXPECT_EQ(RestoreCom_6(), 0);
  EXPECT_EQ(getvect(0x0C), original_isr);
  EXPECT_EQ(inpw(0xFF38), 0x0F);
  EXPECT_EQ(OldUartVect_3, nullptr);

  ASSERT_EQ(InstallCom_36(9600, 8, 0, 1), 0);
  EXPECT_EQ(getvect(0x0C), UartIsr_36);
  EXPECT_EQ(RestoreCom_36(), 0);
  EXPECT_EQ(getvect(0x0C), original_isr);
  setvect(0x0D, original_isr);
  EXPECT_EQ(RestoreCom_47(), 0);  // never opened: no change
  EXPECT_EQ(getvect(0x0D), original_isr);
}

// A pair opener reports a failure of either port; here the first port's
// rings do not fit while the second's small ones do.
TEST_F(UartFixture, PairOpenerReportsAFailureOfEitherPort) {
  fit({"16550", "16550", "16550", "16550", "16550", "16550"});
  struct Case {
    int (*open_pair)(uint32_t, int, int, int);
    int (*size_first)(int, int);
    int (*size_second)(int, int);
    int first, second;
  } cases[] = {{InstallCom_36, SetComPortBufferSize_3, SetComPortBufferSize_6, 3, 6},
               {InstallCom_47, SetComPortBufferSize_4, SetComPortBufferSize_7, 4, 7},
               {InstallCom_58, SetComPortBufferSize_5, SetComPortBufferSize_8, 5, 8}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.first);
    ASSERT_EQ(c.size_first(0x7FFF, 0x7FFF), 0);
    ASSERT_EQ(c.size_second(16, 16), 0);
    // Leaves about 0x8000 bytes: too little for the first port's two rings of 0x7FFF, enough for
    // the second port's two of 16.
    void* hog = farmalloc(farcoreleft() - 0x8000);
    ASSERT_NE(hog, nullptr);
    EXPECT_EQ(c.open_pair(9600, 8, 0, 1), -20);
    farfree(hog);
    EXPECT_GT(GetTxBufferFreeSize(c.second), 0) << "the second port opened";
    RestoreCom(c.second);
    EXPECT_EQ(c.open_pair(9600, 8, 0, 1), 0);
    RestoreCom(c.first);
    RestoreCom(c.second);
    EXPECT_EQ(c.open_pair(9600, 8, 0, 3), -4);
  }
}

std::string g_served;
// The input hook gets just the byte, so log4 and log7 add the port's digit to show the order of
// service.
int logServed(char uart, int b) {
  g_served += uart;
  g_served += char(b);
  return 0;
}
int log4(int b) { return logServed('4', b); }
int log7(int b) { return logServed('7', b); }

TEST_F(UartFixture, BothUartsOfALineServedInOrder) {
  fit({"", "16950", "", "", "16950"});
  ASSERT_EQ(InstallCom_47(9600, 8, 0, 1), 0);
  g_served.clear();
  SetXonXoffControlMode_4(1);
  SetXonXoffControlMode_7(1);
  InstallComInputData_4(log4);
  InstallComInputData_7(log7);
  // Masking makes both UARTs pending before one interrupt is taken. COM7 gets its byte first, yet
  // COM4 is served first, and the result is complete when enable returns.
  disable();
  wire(7).feed("b");
  wire(4).feed("a");
  run_for(10 * vb::kMs);  // both time-outs pending while masked
  EXPECT_TRUE(uart(4).irq_output() && uart(7).irq_output());
  enable();
  EXPECT_EQ(g_served, "4a7b");
}

TEST_F(UartFixture, OnlyTheOpenPortIsServedAndEoiIsSpecific) {
  fit({"", "16550", "", "", "16550"});
  ASSERT_EQ(InstallCom_4(9600, 8, 0, 1), 0);
  // Tracing starts after the open, so accesses to ports 0x30 to 0x37 would come from the interrupt
  // serving the closed COM7. The end-of-interrupt write carries the line's own vector number,
  // 0x0D.
  board.trace_bus(true);
  wire(4).feed("x");
  ASSERT_TRUE(run_until([] { return GetInputBufFreeSize_4() < 1023; }));  // by the interrupt
  bool eoi = false, touched7 = false;
  for (auto& a : board.bus_trace()) {
    if (a.write && a.port == 0xFF22 && a.value == 0x000D) eoi = true;
    if (a.port >= 0x30 && a.port <= 0x37) touched7 = true;
  }
  EXPECT_TRUE(eoi);
  EXPECT_FALSE(touched7);
}

}  // namespace
