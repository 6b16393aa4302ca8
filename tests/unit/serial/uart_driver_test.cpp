/*
 * Exercises the COM3 to COM8 driver on simulated 16C550, 16C850 and 16C950 chips: identification,
 * line settings, FIFO levels, ring overflow, flow control, refused opens and breaks. A test fits
 * chips, opens a port, feeds its wire and lets simulated time pass, then compares wire, chip
 * registers and driver globals. The interrupt moves bytes from the FIFO into a ring that keeps one
 * slot empty, so a default ring of 1024 shows 1023 free. Several waits are counted in character
 * times, because the FIFO's character time-out decides when a short burst arrives.
 */
#include <algorithm>
#include <cstring>

#include "platform/cpu.h"
#include "tests/unit/serial/uart_fixture.h"

namespace {

// Divisor 96 times 16 clocks a bit, at 14745600 Hz, is 1/9600 s; 10 bits take about 1.04 ms.
constexpr vb::Time kChar9600 = 10 * 96 * 16 * vb::kSec / 14745600;  // 8N1 at 9600 baud

// The 16854 and 16954 get the same driver type as their single-port relatives. The transmit chunk
// is 16 bytes on a 16550 and 128 on the other types.
TEST_F(UartFixture, IdentificationMatrix) {
  struct Case {
    const char* type;
    int is850, is950, uart_type, chunk;
  } cases[] = {{"16550", 0, 0, 550, 16},
               {"16850", 850, 0, 850, 128},
               {"16854", 854, 0, 850, 128},
               {"16950", 0, 3, 950, 128},
               {"16954", 0, 3, 950, 128}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.type);
    uarts[0].reset();
    fit({c.type});
    EXPECT_EQ(Is16c850(0x10), c.is850);
    if (!c.is850) {
      EXPECT_EQ(IsOX16c950(0x10), c.is950);
    }
    ASSERT_EQ(InstallCom_3(9600, 8, 0, 1), 0);
    EXPECT_EQ(UartType_[2], c.uart_type);
    EXPECT_EQ(TxChunk_3, c.chunk);
    if (c.uart_type == 950) {
      EXPECT_EQ(ComAcr_3, 0x30);
    }
    RestoreCom_3();
  }
}

TEST_F(UartFixture, Rs485ModeValueAndIcrRead) {
  fit({"16950"});
  EXPECT_EQ(SetRs485HalfDuplexMode(0x10, 0), 0x20);
  EXPECT_EQ(uart(3).acr(), 0x20);
  EXPECT_EQ(SetRs485HalfDuplexMode(0x10, 5), 0x30);
  // The third argument is the current ACR value, and the check after this call shows that ACR
  // still holds it once the register has been read.
  EXPECT_EQ(ReadIcr(0x10, 0x08, 0x30), 0x16);
  EXPECT_EQ(uart(3).acr(), 0x30);
}

TEST_F(UartFixture, SendAndReceiveThroughTheTables) {
  fit({"16550"});
  ASSERT_EQ(InstallCom_3(9600, 8, 0, 1), 0);
  EXPECT_EQ(wire(3).settings, (vb::LineSettings{9600, 8, 'N', 1}));
  EXPECT_EQ(ToComBufn(3, "hello", 5), 5);
  ASSERT_TRUE(run_until([&] { return wire(3).sent.size() == 5; }));
  EXPECT_EQ(wire(3).take_sent(), "hello");
  wire(3).feed("abc");
  ASSERT_TRUE(run_until([] { return GetInputBufFreeSize_3() == 1020; }));
  EXPECT_EQ(IsCom(3), 1);
  EXPECT_EQ(ReadCom(3), 'a');
  char buf[8];
  EXPECT_EQ(ReadComn_3(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "bc");
  EXPECT_EQ(ReadCom(3), -6);
  EXPECT_EQ(WaitTransmitOver(3), 0);
}

// The LCR value adds up from its fields. For 7E1 it is 0x02 for 7 bits, 0x08 for parity on and
// 0x10 for even, together 0x1A; for 8 bits with mark parity it is 0x03 + 0x08 + 0x20 = 0x2B.
TEST_F(UartFixture, LineSettingsReachTheWire) {
  fit({"16950"});
  ASSERT_EQ(InstallCom_3(9600, 8, 0, 1), 0);
  struct Case {
    int bits, parity, stop;
    uint8_t lcr;
    char wire_parity;
  } cases[] = {
      {8, 0, 1, 0x03, 'N'}, {7, 1, 1, 0x1A, 'E'}, {8, 2, 2, 0x0F, 'O'}, {5, 4, 2, 0x3C, 'S'}, {8, 3, 1, 0x2B, 'M'}};
  for (auto& c : cases) {
    EXPECT_EQ(SetDataFormat(3, c.bits, c.parity, c.stop), 0);
    EXPECT_EQ(uart(3).lcr(), c.lcr);
    EXPECT_EQ(wire(3).settings.data_bits, c.bits);
    EXPECT_EQ(wire(3).settings.parity, c.wire_parity);
    EXPECT_EQ(wire(3).settings.stop_bits, c.stop);
  }
  // When several arguments are wrong, data bits are reported first, then parity, then stop bits.
  EXPECT_EQ(SetDataFormat(3, 9, 5, 3), -2);
  EXPECT_EQ(SetDataFormat(3, 8, 5, 3), -3);
  EXPECT_EQ(SetDataFormat(3, 8, 0, 3), -4);
  // The divisor 921600 / baud has to fit 16 bits: 14 would need 65828, while 15 needs 61440. For
  // 56000 the quotient 16.46 is rounded to 16.
  EXPECT_EQ(SetBaudrate(3, 14), -13);
  EXPECT_EQ(SetBaudrate(3, 921601), -13);
  EXPECT_EQ(SetBaudrate(3, 15), 0);
  EXPECT_EQ(wire(3).settings.baud, 15u);
  EXPECT_EQ(SetBaudrate(3, 56000), 0);
  EXPECT_EQ(wire(3).settings.baud, 57600u);  // divisor 16
  EXPECT_EQ(SetBaudrate(3, 921600), 0);
  EXPECT_EQ(wire(3).settings.baud, 921600u);
}

// A 16550 has a few fixed levels, so 16 is refused with -17 and 14 stays in force. The 16950 takes
// a range instead and limits what it is given: 0 becomes 1 and 200 becomes 127.
TEST_F(UartFixture, TriggerLevelsPerType) {
  fit({"16550", "16950", "16850"});
  ASSERT_EQ(InstallCom_3(9600, 8, 0, 1), 0);
  ASSERT_EQ(InstallCom_4(9600, 8, 0, 1), 0);
  ASSERT_EQ(InstallCom_5(9600, 8, 0, 1), 0);
  EXPECT_EQ(SetComFifoTriggerLevel(3, 14), 0);
  EXPECT_EQ(uart(3).fcr(), 0xC1);
  EXPECT_EQ(SetComFifoTriggerLevel(3, 16), -17);
  EXPECT_EQ(GetComFifoTriggerLevel(3), 14);
  EXPECT_EQ(GetComFifoTriggerLevel(4), 64);
  EXPECT_EQ(SetComFifoTriggerLevel(4, 0), 0);
  EXPECT_EQ(GetComFifoTriggerLevel(4), 1);
  EXPECT_EQ(SetComFifoTriggerLevel(4, 200), 0);
  EXPECT_EQ(GetComFifoTriggerLevel(4), 127);
  EXPECT_EQ(uart(4).rx_trigger(), 127);
  EXPECT_EQ(SetComFifoTriggerLevel(5, 40), 0);
  EXPECT_EQ(uart(5).rx_trigger(), 40);
}

// A 16C550 at trigger level 8 takes 7 bytes at the received-data interrupt
// and leaves the 8th to the character time-out four character times later.
TEST_F(UartFixture, ReceivedDataAndTimeOutSplitAtTriggerEight) {
  fit({"16550"});
  ASSERT_EQ(InstallCom_3(9600, 8, 0, 1), 0);
  wire(3).feed("12345678");
  // The half character keeps each look between two events. At 8.5 characters the level has been
  // reached, at 10.5 the time-out due at 8 + 4 = 12 is still ahead, and at 13.5 it has passed.
  run_for(8 * kChar9600 + kChar9600 / 2);
  EXPECT_EQ(GetInputBufFreeSize_3(), 1023 - 7);
  run_for(2 * kChar9600);
  EXPECT_EQ(GetInputBufFreeSize_3(), 1023 - 7);
  run_for(3 * kChar9600);
  EXPECT_EQ(GetInputBufFreeSize_3(), 1023 - 8);
  char buf[16];
  EXPECT_EQ(ReadComn_3(buf, 16), 8);
  EXPECT_EQ(std::string(buf, 8), "12345678");
}

// A deep FIFO at trigger level 64 interrupts for a short burst only at the
// character time-out; IsCom finds the bytes the FIFO holds before that.
TEST_F(UartFixture, IsComTakesWhatTheFifoHoldsBelowItsTrigger) {
  fit({"16950"});
  ASSERT_EQ(InstallCom_3(9600, 8, 0, 1), 0);
  wire(3).feed("abc");
  // At 3.5 characters the time-out, due at about 7, has not come, so nothing has reached the ring
  // yet.
  run_for(3 * kChar9600 + kChar9600 / 2);
  EXPECT_EQ(GetInputBufFreeSize_3(), 1023) << "no interrupt yet";
  EXPECT_EQ(IsCom(3), 1);
  char buf[16];
  EXPECT_EQ(ReadComn_3(buf, 16), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // Waits past the time-out to show that the bytes IsCom took from the FIFO do not turn up a
  // second time.
  run_for(10 * kChar9600);
  EXPECT_EQ(IsCom(3), 0);
}

// Ten bytes into a ring holding four lose six. The first four survive because new bytes are
// dropped, not old ones, and the overflow state is gone once they are read.
TEST_F(UartFixture, OverflowFlagsAndCountsLostBytes) {
  fit({"16550"});
  ASSERT_EQ(SetComPortBufferSize_3(5, 1024), 0);  // holds 4
  ASSERT_EQ(InstallCom_3(9600, 8, 0, 1), 0);
  wire(3).feed("0123456789");
  ASSERT_TRUE(run_until([] { return lLostDataNo_3 == 6; }));
  EXPECT_EQ(IsCom(3), -7);
  EXPECT_EQ(ComErr_3, 1);
  char buf[16];
  EXPECT_EQ(ReadComn_3(buf, 16), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(IsCom(3), 0);
  EXPECT_EQ(ReadComn_3(buf, 16), 0);
}

TEST_F(UartFixture, FullDefaultRingTakes1023Bytes) {
  fit({"16950"});
  ASSERT_EQ(InstallCom_3(921600, 8, 0, 1), 0);
  wire(3).feed(std::string(1024, 'x'));
  ASSERT_TRUE(run_until([] { return lLostDataNo_3 == 1; }));
  EXPECT_EQ(GetInputBufFreeSize_3(), 0);
  EXPECT_EQ(IsCom(3), -7);
  EXPECT_EQ(ReadCom(3), 'x');
  EXPECT_EQ(IsCom(3), 1);
}

// With one slot always empty, a ring of size 1 could hold nothing. A refused call leaves both
// sizes and the XOFF limit, 1024 / 4 = 256, unchanged.
TEST_F(UartFixture, RingSizesBelowTwoAreRefused) {
  EXPECT_EQ(SetComPortBufferSize_3(1, 1024), -1);
  EXPECT_EQ(SetComPortBufferSize_6(1024, 0), -1);
  EXPECT_EQ(InBufSize_3, 1024);
  EXPECT_EQ(SizeToXoff_3, 256);
}

// Counts the data bytes written to the transmit register right after XOFF
// in the same burst.
int bytes_after_xoff(const std::vector<vb::BusAccess>& trace, uint16_t thr) {
  // Counts the writes to the same register that follow the first XOFF with no other bus access
  // between them, and gives -1 when no XOFF was written. A data byte 0x13 would match too, so the
  // caller sends plain 'd' bytes.
  for (size_t i = 0; i < trace.size(); ++i) {
    if (!(trace[i].write && trace[i].port == thr && trace[i].value == 0x13)) continue;
    int n = 0;
    while (i + 1 + n < trace.size() && trace[i + 1 + n].write && trace[i + 1 + n].port == thr) ++n;
    return n;
  }
  return -1;
}

TEST_F(UartFixture, XoffGoesOutAheadOfDataAndAtMost15BytesFollow) {
  fit({"16550"});
  ASSERT_EQ(SetComPortBufferSize_3(64, 1024), 0);  // XOFF below 16 free, XON above 32
  ASSERT_EQ(InstallCom_3(9600, 8, 0, 1), 0);
  SetXonXoffControlMode_3(1);
  board.trace_bus(true);
  std::string out(200, 'd');
  ASSERT_EQ(ToComBufn_3(out.data(), 200), 200);
  // The 50 bytes leave 63 - 50 = 13 free, below the limit of 16, so XOFF is sent. The XOFF and XON
  // at the end are for the driver's own output: the first holds it and the second lets it go on.
  wire(3).feed(std::string(50, 'r') + "\x13\x11");
  ASSERT_TRUE(run_until([] { return SendXoff_3 == 1; }));
  ASSERT_TRUE(run_until([&] { return wire(3).sent.size() == 201; }));
  // XOFF takes one place in the 16-byte FIFO, which leaves 15 for data in that burst.
  EXPECT_EQ(bytes_after_xoff(board.bus_trace(), 0x10), 15);
  // Received XON and XOFF never reach the ring.
  EXPECT_EQ(GetInputBufFreeSize_3(), 63 - 50);
  // Reading to more than 32 free sends XON.
  char buf[64];
  // Ten bytes stay unread, so 53 are free, which is above 32 and makes the driver send XON.
  EXPECT_EQ(ReadComn_3(buf, 40), 40);
  ASSERT_TRUE(run_until([&] { return wire(3).sent.size() == 202; }));
  EXPECT_EQ(SendXoff_3, 0);
  std::string sent = wire(3).take_sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '\x13'), 1);
  EXPECT_EQ(sent.back(), '\x11');
  EXPECT_EQ(std::count(sent.begin(), sent.end(), 'd'), 200);
}

// The write succeeds with CTS off because the bytes just wait in the ring. The CTS change restarts
// output without another driver call.
TEST_F(UartFixture, CtsSoftwareGatingHoldsAndRestartsOutput) {
  fit({"16550"});
  wire(3).lines.cts = false;
  ASSERT_EQ(InstallCom_3(9600, 8, 0, 1), 0);
  SetCtsControlMode(3, 1);
  EXPECT_EQ(ToComBufn(3, "queued", 6), 6);
  run_for(20 * kChar9600);
  EXPECT_TRUE(wire(3).sent.empty());
  EXPECT_EQ(IsComOutBufEmpty_3(), 0);
  wire(3).set_lines({true, true, false, true});
  ASSERT_TRUE(run_until([&] { return wire(3).sent.size() == 6; }));
  EXPECT_EQ(wire(3).take_sent(), "queued");
  EXPECT_EQ(GetMsrChanged(3), 1);
}

// Mode 1 does not hold output here although the wire's CTS is off, and GetCtsStatus gives 1. A
// modem status change is still recorded, but it must not alter the transmit interrupt, which the
// unchanged IER shows.
TEST_F(UartFixture, ReducedPortIgnoresCts) {
  fit({"", "", "", "", "", "16550"});
  wire(8).lines.cts = false;
  ASSERT_EQ(InstallCom_8(9600, 8, 0, 1), 0);
  SetCtsControlMode(8, 1);
  EXPECT_EQ(GetCtsStatus(8), 1);
  EXPECT_EQ(ToComBufn(8, "go", 2), 2);
  ASSERT_TRUE(run_until([&] { return wire(8).sent.size() == 2; }));
  uint8_t ier = uart(8).ier();
  wire(8).set_lines({true, false, false, false});
  ASSERT_TRUE(run_until([] { return bMsrChanged_8 == 1; }));
  EXPECT_EQ(CurMsr_8 & 0x10, 0x10);
  EXPECT_EQ(uart(8).ier(), ier);
}

// On the 16550 and 16950 mode 2 adds 0x20 to the MCR, so 0x0B becomes 0x2B. The 16850 uses EFR
// bits instead: 0x80 for CTS and 0x40 for RTS, together 0xC0. On all three types the reported RTS
// and CTS modes follow each other, whichever setter was called.
TEST_F(UartFixture, ModeSettersPerUartType) {
  struct Case {
    const char* type;
    uint8_t mcr_cts2, efr_cts2, mcr_after_rts0, efr_after_rts0, efr_rts2;
  } cases[] = {{"16550", 0x2B, 0x00, 0x0B, 0x00, 0x00},
               {"16950", 0x2B, 0x10, 0x0B, 0x10, 0x10},
               {"16850", 0x0B, 0x80, 0x0B, 0x80, 0xC0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.type);
    uarts[0].reset();
    fit({c.type});
    ASSERT_EQ(InstallCom_3(9600, 8, 0, 1), 0);
    SetCtsControlMode(3, 2);
    EXPECT_EQ(GetRtsControlMode(3), 2);
    EXPECT_EQ(uart(3).mcr(), c.mcr_cts2);
    EXPECT_EQ(uart(3).efr(), c.efr_cts2);
    SetRtsControlMode(3, 0);
    EXPECT_EQ(GetCtsControlMode(3), 0);
    EXPECT_EQ(GetRtsControlMode(3), 0);
    EXPECT_EQ(uart(3).mcr(), c.mcr_after_rts0);
    EXPECT_EQ(uart(3).efr(), c.efr_after_rts0);
    SetRtsControlMode(3, 2);
    EXPECT_EQ(GetCtsControlMode(3), 2);
    EXPECT_EQ(uart(3).mcr() & 0x22, 0x22);
    EXPECT_EQ(uart(3).efr(), c.efr_rts2);
    SetRtsControlMode(3, 7);  // ignored
    EXPECT_EQ(GetRtsControlMode(3), 2);
    RestoreCom_3();
  }
}

TEST_F(UartFixture, RtsFollowsTheInputRingInModeThree) {
  fit({"16950"});
  ASSERT_EQ(SetComPortBufferSize_3(64, 1024), 0);
  ASSERT_EQ(InstallCom_3(115200, 8, 0, 1), 0);
  SetRtsControlMode(3, 3);
  EXPECT_TRUE(wire(3).rts);
  wire(3).feed(std::string(50, 'z'));
  ASSERT_TRUE(run_until([] { return CurRTS_3 == 0; }));
  EXPECT_FALSE(wire(3).rts);
  char buf[64];
  // RTS can drop before the last byte is in, so the test waits for all 50 (63 - 50 = 13 free).
  // Reading 40 then frees enough for RTS to rise inside the read call itself.
  ASSERT_TRUE(run_until([] { return GetInputBufFreeSize_3() == 13; }));
  ReadComn_3(buf, 40);
  EXPECT_EQ(CurRTS_3, 1);
  EXPECT_TRUE(wire(3).rts);
}

// The generic calls return -1 for a port whose open was refused, and closing it is harmless. A
// correct open afterwards works without any clean-up.
TEST_F(UartFixture, FailedOpenLeavesThePortClosed) {
  fit({"16550"});
  EXPECT_EQ(InstallCom_3(14, 8, 0, 1), -13);
  EXPECT_EQ(ToCom(3, 'x'), -1);
  EXPECT_EQ(ToComBufn(3, "xy", 2), -1);
  EXPECT_EQ(ClearCom(3), -1);
  EXPECT_EQ(WaitTransmitOver(3), -1);
  EXPECT_EQ(RestoreCom(3), 0);
  EXPECT_EQ(InstallCom_3(9600, 9, 0, 1), -2);
  EXPECT_EQ(InstallCom_3(9600, 8, 0, 1), 0);
  EXPECT_EQ(ToCom(3, 'x'), 0);
}

// Indexed by port minus 3, unlike the driver's own function tables.
int (*const kReadComn[6])(char*, int) = {ReadComn_3, ReadComn_4, ReadComn_5, ReadComn_6, ReadComn_7, ReadComn_8};

// A closed port, never opened or after a failed open, has nothing waiting:
// a caller that reads while IsCom is non-zero must not read for ever.
TEST_F(UartFixture, ClosedPortHasNothingWaiting) {
  // Ports 4, 7 and 5 fail to open for baud rate, parity and memory, while 3, 6 and 8 are never
  // opened. The loop below expects the same answers from all six, even with a byte arriving on the
  // wire.
  fit({"16550", "16550", "16550", "16550", "16550", "16550"});
  ASSERT_EQ(InstallCom_4(14, 8, 0, 1), -13);   // baud rate refused
  ASSERT_EQ(InstallCom_7(9600, 8, 7, 1), -3);  // parity refused
  ASSERT_EQ(SetComPortBufferSize_5(0x7FFF, 0x7FFF), 0);
  void* hog = farmalloc(farcoreleft() - 0x8000);  // leaves too little for two 32 KB rings
  ASSERT_NE(hog, nullptr);
  ASSERT_EQ(InstallCom_5(9600, 8, 0, 1), -20);
  farfree(hog);
  hog = farmalloc(farcoreleft() - 0xC000);  // the input ring fits, the output ring does not
  ASSERT_NE(hog, nullptr);
  ASSERT_EQ(InstallCom_5(9600, 8, 0, 1), -20);
  // The input ring stays allocated after this failure until RestoreCom is called, so a caller
  // should close the port even when the open failed.
  ASSERT_NE(InData_5, nullptr);
  farfree(hog);
  for (int port = 3; port <= 8; ++port) {
    SCOPED_TRACE(port);
    wire(port).feed("x");
    run_for(10 * kChar9600);
    EXPECT_EQ(IsCom(port), 0);
    EXPECT_EQ(ReadCom(port), -6);
    char buf[4];
    EXPECT_EQ(kReadComn[port - 3](buf, sizeof buf), 0);
    EXPECT_EQ(RestoreCom(port), 0);
  }
  EXPECT_EQ(InData_5, nullptr) << "the close frees what the failed open left";
}

int g_hooked;
// Counts the byte and drops it, so a hooked byte is never stored in the ring.
int CountHooked(int) { return ++g_hooked; }

// With XON/XOFF on every received byte goes through the port's hook; a null
// hook puts back the default, which stores the byte.
TEST_F(UartFixture, NullInputHookFallsBackToTheRing) {
  static void (*const install_hook[6])(ComInputHook) = {InstallComInputData_3, InstallComInputData_4,
                                                        InstallComInputData_5, InstallComInputData_6,
                                                        InstallComInputData_7, InstallComInputData_8};
  static void (*const xon_xoff[6])(int) = {SetXonXoffControlMode_3, SetXonXoffControlMode_4, SetXonXoffControlMode_5,
                                           SetXonXoffControlMode_6, SetXonXoffControlMode_7, SetXonXoffControlMode_8};
  static const ComInputHook defaults[6] = {PutInBuf_3, PutInBuf_4, PutInBuf_5, PutInBuf_6, PutInBuf_7, PutInBuf_8};
  static int (*const open[6])(uint32_t, int, int, int) = {InstallCom_3, InstallCom_4, InstallCom_5,
                                                          InstallCom_6, InstallCom_7, InstallCom_8};
  fit({"16550", "16550", "16550", "16550", "16550", "16550"});
  for (int port = 3; port <= 8; ++port) {
    SCOPED_TRACE(port);
    int i = port - 3;
    ASSERT_EQ(open[i](9600, 8, 0, 1), 0);
    xon_xoff[i](1);
    g_hooked = 0;
    install_hook[i](CountHooked);
    wire(port).feed("a");
    ASSERT_TRUE(run_until([] { return g_hooked == 1; }));
    install_hook[i](nullptr);
    ASSERT_EQ(UartPort_[i].DoInputData, defaults[i]);
    wire(port).feed("bc");
    // Two characters plus a time-out of four make six, so eight leave room to spare.
    run_for(8 * kChar9600);  // both bytes and the character time-out
    ASSERT_EQ(IsCom(port), 1);
    char buf[4];
    EXPECT_EQ(kReadComn[i](buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "bc");
    EXPECT_EQ(g_hooked, 1);
  }
}

// With CTS off nothing leaves the output ring, whose size of 8 holds 7 bytes. The first long write
// therefore accepts 7, and the next one waits out the time-out of about 10 ms and accepts none.
TEST_F(UartFixture, BlockWriteEdgesAndTimeOut) {
  fit({"16550"});
  ASSERT_EQ(SetComPortBufferSize_3(1024, 8), 0);
  wire(3).lines.cts = false;
  ASSERT_EQ(InstallCom_3(9600, 8, 0, 1), 0);
  SetCtsControlMode(3, 1);
  EXPECT_EQ(ToComBufn(3, "abc", 0), 0);
  EXPECT_EQ(ToComBufn(3, nullptr, 5), 0);
  EXPECT_EQ(ToComBufn(3, "0123456789", 10), 7);
  vb::Time t0 = board.now();
  EXPECT_EQ(ToComBufn(3, "abc", 3), 0);
  vb::Time waited = board.now() - t0;
  EXPECT_GE(waited, 10 * vb::kMs);
  EXPECT_LT(waited, 13 * vb::kMs);
}

// The limit grows with the bytes still to send, so a slow line is not given up too early; with CTS
// held off the call ends with -5 instead of waiting for ever.
TEST_F(UartFixture, WaitTransmitOverGivesUpWhileOutputIsHeld) {
  fit({"16550"});
  wire(3).lines.cts = false;
  ASSERT_EQ(InstallCom_3(9600, 8, 0, 1), 0);
  SetCtsControlMode(3, 1);
  ToComBufn(3, "0123456789", 10);
  vb::Time t0 = board.now();
  EXPECT_EQ(WaitTransmitOver(3), -5);
  vb::Time waited = board.now() - t0;
  EXPECT_GE(waited, 1010 * vb::kMs);  // 10 characters of 10 bits at 9600 baud, plus a second
  EXPECT_LT(waited, 1020 * vb::kMs);
}

TEST_F(UartFixture, BreakBothWays) {
  fit({"16550"});
  ASSERT_EQ(InstallCom_3(9600, 8, 0, 1), 0);
  wire(3).feed_break();
  ASSERT_TRUE(run_until([] { return bGetBreak_3 == 1; }));
  // Reporting the break also clears it, so the second call gives 0.
  EXPECT_EQ(IsDetectBreak(3), 1);
  EXPECT_EQ(IsDetectBreak(3), 0);
  run_for(10 * kChar9600);
  EXPECT_EQ(IsCom(3), 0);  // the break's zero byte is dropped
  SetBreakMode(3, 1);
  EXPECT_TRUE(wire(3).break_out);
  SetBreakMode(3, 0);
  EXPECT_FALSE(wire(3).break_out);
}

TEST_F(UartFixture, LoopbackReadsBackWhatIsSent) {
  fit({"16950"});
  ASSERT_EQ(InstallCom_3(115200, 8, 0, 1), 0);
  // MCR bit 0x10 connects the transmitter to the chip's own receiver: the four bytes come back
  // into the ring (1023 - 4 = 1019) and the wire stays silent.
  SetMCR_Bit_3(0x10);
  EXPECT_EQ(ToComBufn(3, "loop", 4), 4);
  ASSERT_TRUE(run_until([] { return GetInputBufFreeSize_3() == 1019; }));
  char buf[8];
  EXPECT_EQ(ReadComn_3(buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), "loop");
  EXPECT_TRUE(wire(3).sent.empty());
  ClearMCR_Bit_3(0x10);
}

}  // namespace
