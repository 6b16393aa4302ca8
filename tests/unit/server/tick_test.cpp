/*
 * Runs the firmware's timer 2 interrupt handler on a simulated board and checks its effects: the
 * tick counter in BIOS data, the software interrupts, the two watchdogs, and the system vector
 * that is saved and put back. Time passes in simulated milliseconds at one tick each, so counts
 * can be compared exactly. Two tests at the end stand apart and cover the COM port switches and
 * the server name.
 */
#include <gtest/gtest.h>

#include "board/board.h"
#include "platform/board.h"
#include "platform/cpu.h"
#include "platform/devices/pic.h"
#include "platform/devices/pio.h"
#include "platform/devices/watchdog.h"
#include "platform/rom.h"
#include "platform/rom_board.h"
#include "server/comport.h"

namespace {

int g_int9, g_int1c;
void count_int9() { ++g_int9; }
void count_int1c() { ++g_int1c; }

struct TickFixture : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  int wdt_edges = 0;
  void SetUp() override {
    rom.power_up();
    g_int9 = g_int1c = 0;
    // The handler's state lives in globals while each test gets a new board, so leftovers must be
    // cleared before an install.
    OldTimer2Vector = nullptr;
    WdtTickCount = 0;
    Int1cTickCount = 0;
    EnableInt9Int1c = 1;
    // Adds 1 only when the pin is reported high, so a full pulse counts once.
    board.pio().listen(vb::Watchdogs::kExternalPin, [this](int, bool high) { wdt_edges += high; });
  }
  void TearDown() override { RestoreTimer2Isr(); }
  void run_ms(unsigned ms) { board.run_until(board.now() + ms * vb::kMs); }
  uint32_t ticks() { return *static_cast<uint32_t*>(MK_FP(kBiosDataSeg, kTickCounterOff)); }
  void set_wdt_flag(uint8_t v) { *static_cast<uint8_t*>(MK_FP(kBiosDataSeg, kWdtFlagOff)) = v; }
};

TEST_F(TickFixture, CountsTicksAndRaisesTheSoftwareInterrupts) {
  setvect(0x09, count_int9);
  setvect(0x1C, count_int1c);
  InstallTimer2Isr();
  uint32_t system_before = rom.system_ticks();
  uint32_t t0 = ticks();
  run_ms(1100);
  EXPECT_EQ(ticks() - t0, 1100u);
  EXPECT_EQ(rom.system_ticks(), system_before) << "the system's handler must be replaced";
  EXPECT_EQ(g_int9, 1100);
  // Int 9 comes with each tick, int 1Ch with each 55th: 1100 / 55 = 20.
  EXPECT_EQ(g_int1c, 1100 / 55);
  EXPECT_EQ(board.pic().in_service(), 0) << "every tick ends its interrupt";
}

TEST_F(TickFixture, SoftwareInterruptsCanBeSwitchedOff) {
  setvect(0x09, count_int9);
  setvect(0x1C, count_int1c);
  EnableInt9Int1c = 0;
  InstallTimer2Isr();
  uint32_t t0 = ticks();
  run_ms(200);
  EXPECT_EQ(ticks() - t0, 200u);
  EXPECT_EQ(g_int9, 0);
  EXPECT_EQ(g_int1c, 0);
}

TEST_F(TickFixture, PulsesTheExternalWatchdogEvery200Ticks) {
  set_wdt_flag(0);  // the firmware serves the watchdogs
  InstallTimer2Isr();
  wdt_edges = 0;
  run_ms(1000);
  EXPECT_EQ(wdt_edges, 5);
}

TEST_F(TickFixture, RefreshesTheCpuWatchdogOnlyWhileTheSystemFlagIsSet) {
  // Throwing from the reset hook ends the run at the reset and carries its cause to the catch
  // below.
  board.on_reset = [](vb::ResetCause c) { throw vb::BoardReset{c}; };
  set_wdt_flag(1);
  InstallTimer2Isr();
  run_ms(5000);  // the CPU watchdog (2 s) is fed by the tick alone
  set_wdt_flag(0);
  try {
    run_ms(5000);
    FAIL() << "the CPU watchdog was fed with the flag clear";
  } catch (const vb::BoardReset& r) {
    EXPECT_EQ(r.cause, vb::ResetCause::CpuWatchdog);
  }
}

// A slow tick hook that enables interrupts (as the board library's does):
// later ticks nest inside it and none is lost.
volatile int g_hook_busy;
void slow_int9() {
  // A nested tick returns here. Without this guard each one would spend another 5 ms while more
  // ticks arrive, and the nesting would not end.
  if (g_hook_busy) return;
  g_hook_busy = 1;
  enable();
  for (int i = 0; i < 5000; ++i) inp(0x80);  // 5 ms of board time
  g_hook_busy = 0;
}

TEST_F(TickFixture, NestedTicksAreCountedDuringASlowHook) {
  g_hook_busy = 0;
  setvect(0x09, slow_int9);
  InstallTimer2Isr();
  uint32_t t0 = ticks();
  vb::Time start = board.now();
  run_ms(100);
  double elapsed_ms = double(board.now() - start) / vb::kMs;  // the hook may run past the target
  EXPECT_NEAR(double(ticks() - t0), elapsed_ms, 1.0);
  // Bit 0 still set would mean that a tick, nested or outer, did not end its interrupt.
  EXPECT_EQ(board.pic().in_service() & 1, 0);
}

TEST_F(TickFixture, InstallTwiceKeepsTheSystemVectorAndRestorePutsItBack) {
  isr_t system = getvect(0x13);
  InstallTimer2Isr();
  // The second install must not save Timer2_Isr as the old vector, or the restore would put the
  // firmware's handler back instead of the system's.
  InstallTimer2Isr();
  EXPECT_EQ(OldTimer2Vector, system);
  EXPECT_EQ(getvect(0x13), Timer2_Isr);
  RestoreTimer2Isr();
  EXPECT_EQ(getvect(0x13), system);
  EXPECT_EQ(OldTimer2Vector, nullptr);
  uint32_t before = rom.system_ticks();
  run_ms(10);
  EXPECT_EQ(rom.system_ticks() - before, 10u);
}

TEST(TunnelSwitch, EnableAndDisableCheckThePort) {
  for (int p = 1; p <= 8; ++p) ASSERT_EQ(EnableCom(p), 0);
  EXPECT_EQ(DisableCom(0), -1);
  EXPECT_EQ(EnableCom(9), -1);
  EXPECT_EQ(DisableCom(3), 0);
  // Ports count from 1 and the table from 0, so DisableCom(3) clears entry 2 and no other.
  for (int p = 1; p <= 8; ++p) EXPECT_EQ(_ComEnableStatus[p - 1] != 0, p != 3) << p;
}

TEST(ServerName, MadeOnceFromTheFirstCall) {
  ServerNameBuf[0] = 0;
  NameKR52T = '4';
  EXPECT_STREQ(GetserverName(), _CpuSpeed == 80 ? "KR51T4" : "KR52T4");
  // The name was built while the buffer was empty; a new digit must not change it now.
  NameKR52T = '8';
  EXPECT_STREQ(GetserverName(), _CpuSpeed == 80 ? "KR51T4" : "KR52T4");
}

}  // namespace
