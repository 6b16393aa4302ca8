/*
 * Runs the board library on simulated boards and compares its global settings, register contents
 * and resets with tables of expected values. Where the result depends on the hardware, each row
 * builds its own bench from a profile, calls the set-up function and then reads globals such as
 * Unit_ms or LedPin. These globals outlive a bench, so the call has to come before the checks. The
 * arithmetic helpers need no such preparation. The last test depends on InitLib doing its start-up
 * work once per process, and therefore leaves marks that a repeat would overwrite.
 */
#include "board/lib.h"

#include <cstring>
#include <optional>

#include "platform/devices/linechip.h"
#include "platform/devices/pio.h"
#include "platform/devices/sysconfig.h"
#include "tests/unit/board/fixture.h"

namespace {

using boardtest::Bench;
using boardtest::BoardTest;
using boardtest::MaskSpy;

// Changes only the speed and the module type of a default board, so a row can set the two against
// each other.
vb::Profile profile(int mhz, uint8_t module_type) {
  vb::Profile p;
  p.cpu_mhz = mhz;
  p.module_type = module_type;
  return p;
}

TEST(CheckCpuSpeed, SetsTheTimingConstantsOfTheProcessor) {
  struct Case {
    const char* what;
    vb::Profile board;
    int16_t speed;
    uint32_t baud_div;
    uint16_t unit, unit1, unit2, delay_cnt;
  };
  // In each row unit is baud_div / 250: 2500000 gives 10000, and 1267200 gives 5068.8, rounded to
  // 5069. The 20 MHz values are not half of the 40 MHz ones, and delay_cnt does not grow in
  // proportion, so a new speed needs its own numbers. Module type 0x40 forces the 20 MHz set
  // whatever the speed; 0x11 has no effect.
  const Case cases[] = {
      {"default profile", *vb::find_profile("default"), 40, 2500000, 10000, 1000, 100, 1000},
      {"80mhz profile", *vb::find_profile("80mhz"), 80, 5000000, 20000, 2000, 200, 2500},
      {"20mhz profile", *vb::find_profile("20mhz"), 20, 1267200, 5069, 507, 50, 500},
      {"module type 0x40", profile(40, 0x40), 20, 1267200, 5069, 507, 50, 500},
      {"module type wins over 0xFFF4", profile(80, 0x40), 20, 1267200, 5069, 507, 50, 500},
      {"other module type", profile(40, 0x11), 40, 2500000, 10000, 1000, 100, 1000},
  };
  for (const Case& c : cases) {
    Bench bench(c.board);
    CheckCpuSpeed();
    EXPECT_EQ(_CpuSpeed, c.speed) << c.what;
    EXPECT_EQ(__BaudDiv__, c.baud_div) << c.what;
    EXPECT_EQ(Unit_ms, c.unit) << c.what;
    EXPECT_EQ(Unit_ms1, c.unit1) << c.what;
    EXPECT_EQ(Unit_ms2, c.unit2) << c.what;
    EXPECT_EQ(DelayCnt_ms, c.delay_cnt) << c.what;
  }
}

// Only a chip that is present and has at least version 2 moves the LED to pin 31. A version 1 chip
// is treated like none, and its control register stays 0.
TEST(InitModule, PutsTheLedWhereTheLineChipSaysAndLightsIt) {
  struct Case {
    bool chip;
    uint8_t version;
    int led_pin;
    int16_t use_chip;
    uint8_t control;  // written to the chip at 0x103
  };
  const Case cases[] = {
      {true, 2, 31, 1, 0x0F},
      {true, 5, 31, 1, 0x0F},
      {true, 1, 17, 0, 0x00},
      {false, 2, 17, 0, 0x00},
  };
  for (const Case& c : cases) {
    vb::Profile p;
    p.line_chip = c.chip;
    p.line_chip_version = c.version;
    Bench bench(p);
    __Init_Module();
    EXPECT_EQ(LedPin, c.led_pin) << "chip " << c.chip << " version " << int(c.version);
    EXPECT_EQ(bUseQR58_2, c.use_chip);
    EXPECT_EQ(bench.board.line_chip().control(), c.control);
    EXPECT_EQ(GetPio(c.led_pin), 0);  // lit: low
    EXPECT_EQ(bench.board.pio().mode(c.led_pin), 0);
    // Pin 17 becomes an output only when it carries the LED; otherwise it stays in mode 3.
    EXPECT_EQ(bench.board.pio().mode(17), c.led_pin == 17 ? 0 : 3);
    LedToggle();
    EXPECT_NE(GetPio(c.led_pin), 0);
  }
}

// The outputs are off while their bit is set: 0x0100 for A, 0x0400 for B. The rows build on each
// other: 0x1234 becomes 0x1734, then 0x1634, then 0x1234 again, with the other bits untouched.
TEST_F(BoardTest, ClockOutputWritesAreMaskedReadModifyWrites) {
  outpw(0xFFF0, 0x1234);
  MaskSpy spy(board, &board.sysconfig(), 0xFFF0, 0xFFF0);
  struct Case {
    void (*call)();
    uint16_t after;
  } const cases[] = {{DisableCpuClockAB, 0x1734}, {EnableCpuClockA, 0x1634}, {EnableCpuClockB, 0x1234}};
  for (auto& c : cases) {
    // The spy keeps collecting, so the count of two holds only if each row starts empty.
    spy.masked.clear();
    c.call();
    EXPECT_EQ(spy.masked.size(), 2u);  // one read, one write
    EXPECT_TRUE(spy.all_masked());
    EXPECT_TRUE(board.interrupts_enabled());  // the caller's state is back
    EXPECT_EQ(board.sysconfig().reg(0xFFF0), c.after);
  }
  // The calls restore the interrupt flag they found. Enabling it unconditionally would pass the
  // loop above but fail here.
  disable();
  DisableCpuClockAB();
  EXPECT_FALSE(board.interrupts_enabled());
  enable();
}

TEST_F(BoardTest, WatchdogFlagAndLibraryIdentity) {
  DisableWDT();
  EXPECT_EQ(rom.wdt_flag(), 1);
  EnableWDT();
  EXPECT_EQ(rom.wdt_flag(), 0);
  EXPECT_EQ(WdtFlag, MK_FP(0x40, 0x80));

  EXPECT_EQ(GetLibVersion(), 0x020E);
  EXPECT_EQ(GetOsLibVersion(), 0x020E);
  char date[16];
  // The text takes 12 bytes with its terminator, so the x at index 12 shows that nothing is
  // written behind it.
  std::memset(date, 'x', sizeof date);
  GetLibDate(date);
  EXPECT_STREQ(date, "Oct 24 2018");
  EXPECT_EQ(date[12], 'x');
  EXPECT_STREQ(GetOsLibName(), "KR51TL.LIB");
}

// The quotient is truncated and limited to 16 bits. 65536 / 1 is the first to saturate, while
// 0xFFFFFFFF / 0x10000 gives 0xFFFF exactly. A divisor of 0 gives 0, not the limit.
TEST(LongDiv, DividesAndSaturates) {
  struct Case {
    uint32_t a, b;
    uint16_t q;
  } const cases[] = {
      {100000, 16, 6250},
      {300000, 100000, 3},
      {5, 0, 0},
      {65535, 1, 65535},
      {65536, 1, 0xFFFF},
      {0xFFFFFFFF, 1, 0xFFFF},
      {0xFFFFFFFF, 0x10000, 0xFFFF},
      {0x1FFFF, 0x20000, 0},
  };
  for (auto& c : cases) EXPECT_EQ(LongDiv(c.a, c.b), c.q) << c.a << " / " << c.b;
}

// The result has an offset of 0 to 15: 8000:000F + 0x21 is 0x80030, so 8003:0000. Sums outside the
// 20-bit address space stop at FFFF:000F or 0000:0000 instead of wrapping.
TEST_F(BoardTest, AddFarPtrLongNormalisesAndSaturates) {
  struct Case {
    uint16_t seg, off;
    int32_t n;
    uint16_t want_seg, want_off;
  } const cases[] = {
      {0x8000, 0x000F, 0x21, 0x8003, 0x0000},
      {0x8FFF, 0x000C, 4, 0x9000, 0x0000},
      {0x8000, 0xFFF0, 0x20, 0x9001, 0x0000},  // the offset carries into the segment
      {0x9000, 0x0000, -1, 0x8FFF, 0x000F},
      {0xF000, 0x0000, 0x7FFFFFFF, 0xFFFF, 0x000F},   // top of the address space
      {0x0001, 0x0000, -0x7FFFFFFF, 0x0000, 0x0000},  // bottom
  };
  for (auto& c : cases) {
    void* p = AddFarPtrLong(MK_FP(c.seg, c.off), c.n);
    EXPECT_EQ(FP_SEG(p), c.want_seg) << std::hex << c.seg << ":" << c.off << " + " << c.n;
    EXPECT_EQ(FP_OFF(p), c.want_off) << std::hex << c.seg << ":" << c.off << " + " << c.n;
  }
}

void refresh_none() {}
void refresh_all() { RefreshWDT(); }
void refresh_cpu_only() { RefreshWDT_Cpu(); }
void refresh_external_only() { RefreshWDT_0(); }
// The external watchdog is served here, so a reset can only come from the processor's own, which
// does not accept this key pair.
void refresh_wrong_key() {
  outpw(0xFFE6, 0xAAAA);
  outpw(0xFFE6, 0x5554);
  RefreshWDT_0();
}

// Two watchdogs run side by side and each has its own reset cause, so serving one of them must
// still end in a reset by the other.
TEST(Watchdogs, AnUnservedWatchdogResetsTheBoard) {
  struct Case {
    const char* what;
    void (*refresh)();
    bool flag_disabled;
    bool resets;
    vb::ResetCause cause;
  };
  const Case cases[] = {
      {"served by the system while the flag is 1", refresh_none, true, false, {}},
      {"flag 0, served by RefreshWDT", refresh_all, false, false, {}},
      {"flag 0, nobody serves", refresh_none, false, true, vb::ResetCause::ExternalWatchdog},
      {"flag 0, only the processor's key", refresh_cpu_only, false, true, vb::ResetCause::ExternalWatchdog},
      {"flag 0, only PIO25", refresh_external_only, false, true, vb::ResetCause::CpuWatchdog},
      {"flag 0, wrong second key", refresh_wrong_key, false, true, vb::ResetCause::CpuWatchdog},
  };
  for (const Case& c : cases) {
    Bench bench;
    std::optional<vb::ResetCause> cause;
    bench.board.on_reset = [&](vb::ResetCause why) {
      cause = why;
      // The exception leaves run_until and the loop at the first reset. The cause is stored before
      // it, because the handler below discards the exception.
      throw vb::BoardReset{why};
    };
    if (c.flag_disabled)
      DisableWDT();
    else
      EnableWDT();
    try {
      for (int i = 0; i < 50; ++i) {  // 5 s
        c.refresh();
        bench.board.run_until(bench.board.now() + 100 * vb::kMs);
      }
    } catch (const vb::BoardReset&) {
    }
    EXPECT_EQ(cause.has_value(), c.resets) << c.what;
    // A row without a reset has only a filler in its cause field, and an empty optional must not
    // be read.
    if (c.resets && cause) {
      EXPECT_EQ(*cause, c.cause) << c.what;
    }
  }
}

}  // namespace

namespace {

TEST_F(BoardTest, ASecondInitLibOnlyTurnsTheClockOutputsOffAgain) {
  InitLib();  // the first call of the process does the start-up work
  EXPECT_EQ(bNeedDisableHighRam, 1);
  EXPECT_EQ(board.sysconfig().reg(0xFFF0) & 0x0500, 0x0500);
  Unit_ms = 1234;  // marks: a repeated speed check or LED set-up would change them
  SetPioDir(LedPin, 1);
  // Cleared so that the 0x0500 checked at the end can only come from the second call.
  outpw(0xFFF0, 0x0000);
  InitLib();
  EXPECT_EQ(Unit_ms, 1234);
  EXPECT_EQ(board.pio().mode(LedPin), 1);
  EXPECT_EQ(board.sysconfig().reg(0xFFF0), 0x0500);
}

}  // namespace
