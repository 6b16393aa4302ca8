#include "board/timebase.h"

#include "platform/devices/timers.h"
#include "tests/unit/board/fixture.h"

namespace {

using boardtest::BoardTest;
using vb::kMs;
using vb::kUs;

TEST(FarPointers, PointAtTheSystemAreaFromTheStart) {
  EXPECT_EQ(TimeTicks, MK_FP(0x40, 0x6C));
  EXPECT_EQ(static_cast<void*>(IntVect), MK_FP(0, 0));
  EXPECT_EQ(WdtFlag, MK_FP(0x40, 0x80));
}

TEST_F(BoardTest, StopwatchCountsAcrossTheCounterWrap) {
  tick_counter() = 0xFFFFFFF0u;
  StopWatch sw{};
  T_StopWatchStart(&sw);
  run_for(32 * kMs);
  EXPECT_EQ(GetTimeTicks(), 16u);
  EXPECT_EQ(T_StopWatchGetTime(&sw), 32u);

  StopWatch stopped{5, 12, 0};
  EXPECT_EQ(T_StopWatchGetTime(&stopped), 7u);
}

TEST_F(BoardTest, TickReadersLeaveTheInterruptFlagAsSpecified) {
  disable();
  GetTimeTicks_ISR();
  EXPECT_FALSE(board.interrupts_enabled());
  StopWatch sw{};
  T_StopWatchStart(&sw);
  T_StopWatchGetTime(&sw);
  EXPECT_FALSE(board.interrupts_enabled());
  GetTimeTicks();
  EXPECT_TRUE(board.interrupts_enabled());
}

TEST_F(BoardTest, DelayMsLastsBetweenMsAndMsPlusOneTicks) {
  struct Case {
    vb::Time after_edge;  // where in the tick the call is made
    unsigned ms;
    vb::Time min, max;
  };
  // The upper bounds allow for the polling step of the wait loop.
  const Case cases[] = {
      {0, 1, 1900 * kUs, 2005 * kUs},          // just after an edge: almost two ticks
      {990 * kUs, 1, 1000 * kUs, 1020 * kUs},  // just before one: a little over one
      {500 * kUs, 5, 5000 * kUs, 6000 * kUs},
      {0, 0, 0, 5 * kUs},  // returns at once
  };
  for (const Case& c : cases) {
    to_tick_edge();
    run_for(c.after_edge);
    vb::Time start = board.now();
    DelayMs(c.ms);
    vb::Time took = board.now() - start;
    EXPECT_GE(took, c.min) << "ms " << c.ms << " after edge " << c.after_edge;
    EXPECT_LE(took, c.max) << "ms " << c.ms << " after edge " << c.after_edge;
  }
}

// Timer 2's count register replaced by a list of readings.
class ScriptedTimer2 : public vb::IoDevice {
 public:
  ScriptedTimer2(vb::Board& board, std::vector<uint16_t> readings) : readings_(std::move(readings)) {
    board.map_io(0xFF60, 0xFF60, this);
  }
  uint16_t io_read(uint16_t) override {
    uint16_t v = reads < readings_.size() ? readings_[reads] : readings_.back();
    ++reads;
    return v;
  }
  void io_write(uint16_t, uint16_t) override {}
  size_t reads = 0;

 private:
  std::vector<uint16_t> readings_;
};

TEST_F(BoardTest, Delay2CountsTimer2Readings) {
  struct Case {
    const char* what;
    void (*delay)(unsigned);
    unsigned n;
    std::vector<uint16_t> readings;
    size_t reads;  // readings taken until the delay ends
  };
  const Case cases[] = {
      // 9990 -> 15 is one wrap of the 10000-count period: 25 counts.
      {"wrap", Delay2_2, 1, {9990, 15, 90, 5000}, 3},
      // A reading equal to the previous one counts as a whole period.
      {"equal", Delay2, 1, {40, 40, 41}, 2},
      // A low byte of 0xFF may be torn by the roll-over: read again, so the
      // start is 0x0200, not 0x02FF (which would end the wait at once).
      {"rollover", Delay2_2, 1, {0x02FF, 0x0200, 0x0264, 0x0300}, 3},
      {"zero", Delay2, 0, {1, 2, 3}, 0},
  };
  for (const Case& c : cases) {
    ScriptedTimer2 t2(board, c.readings);
    c.delay(c.n);
    EXPECT_EQ(t2.reads, c.reads) << c.what;
    board.unmap_io(&t2);
  }
}

TEST_F(BoardTest, Delay2WaitsOnTheRunningTimer) {
  vb::Time start = board.now();
  Delay2(3);
  vb::Time took = board.now() - start;
  EXPECT_GE(took, 3 * kMs);
  EXPECT_LE(took, 3 * kMs + 20 * kUs);
}

TEST_F(BoardTest, DelayUsesTheSelectedTimer) {
  for (int which : {0, 1}) {
    EXPECT_EQ(SetDelayTimer(which ? 7 : 0), which);
    board.bus_trace().clear();
    board.trace_bus(true);
    vb::Time start = board.now();
    Delay(3);
    board.trace_bus(false);
    vb::Time took = board.now() - start;
    EXPECT_GE(took, 2990 * kUs) << "timer " << which;
    EXPECT_LE(took, 3050 * kUs) << "timer " << which;
    uint16_t control = which ? 0xFF5E : 0xFF56;
    int starts = 0;
    for (auto& a : board.bus_trace())
      if (a.write && a.port == control && a.value == 0xC001) ++starts;
    EXPECT_EQ(starts, 3) << "timer " << which;
  }
}

TEST(DelayProfiles, DelayLastsItsMillisecondsOnEveryProcessor) {
  for (const char* name : {"20mhz", "default", "80mhz"}) {
    boardtest::Bench bench(*vb::find_profile(name));
    CheckCpuSpeed();
    vb::Time start = bench.board.now();
    Delay(4);
    vb::Time took = bench.board.now() - start;
    EXPECT_GE(took, 3990 * kUs) << name;
    EXPECT_LE(took, 4100 * kUs) << name;
  }
}

TEST_F(BoardTest, TimerOpenInstallsTheHooksOnce) {
  isr_t old9 = getvect(0x09), old1c = getvect(0x1C);
  EXPECT_EQ(TimerClose(), 0);  // not open: no vector changes
  EXPECT_EQ(getvect(0x09), old9);
  EXPECT_EQ(getvect(0x1C), old1c);

  EXPECT_EQ(TimerOpen(), 0);
  EXPECT_EQ(getvect(0x09), &Int9Isr);
  EXPECT_EQ(getvect(0x1C), &Int1CIsr);
  EXPECT_EQ(TimerOpen(), 1);
  EXPECT_EQ(OldInt09Isr, old9);  // the second call changed nothing
  EXPECT_EQ(OldInt1CIsr, old1c);

  EXPECT_EQ(TimerClose(), 0);
  EXPECT_EQ(getvect(0x09), old9);
  EXPECT_EQ(getvect(0x1C), old1c);
  EXPECT_EQ(UseTimer, 0);
}

TEST_F(BoardTest, TickBookkeepingCountsAndCountsDown) {
  ASSERT_EQ(TimerOpen(), 0);
  StopWatchMode = 0x0005;
  CountDownTimer[1] = 3;
  CountDownTimer[7] = 100;
  run_for(10 * kMs);
  EXPECT_EQ(TimerCount, 10u);
  EXPECT_EQ(StopWatchValue[0], 10u);
  EXPECT_EQ(StopWatchValue[1], 0u);
  EXPECT_EQ(StopWatchValue[2], 10u);
  EXPECT_EQ(CountDownTimer[1], 0u);  // stops at 0
  EXPECT_EQ(CountDownTimer[7], 90u);
}

int g_slow_runs;
void slow_hook() {
  if (g_slow_runs++ == 0) DelayMs(3);  // runs across about three ticks
}
int g_1c_runs;
void hook_1c() { ++g_1c_runs; }

TEST_F(BoardTest, TicksDuringASlowHookAreDropped) {
  g_slow_runs = 0;
  g_1c_runs = 0;
  ASSERT_EQ(TimerOpen(), 0);
  InstallUserTimer(slow_hook);
  InstallUserTimer(nullptr);  // changes nothing
  UserTimer1cFunction = hook_1c;
  uint32_t t0 = rom.ticks();
  run_for(110 * kMs);
  uint32_t ticks = rom.ticks() - t0;
  EXPECT_EQ(ticks, 110u);
  uint32_t dropped = ticks - TimerCount;
  EXPECT_GE(dropped, 3u);
  EXPECT_LE(dropped, 4u);
  EXPECT_EQ(uint32_t(g_slow_runs), TimerCount);  // the hook never ran nested
  EXPECT_EQ(g_1c_runs, 2);                       // every 55 ticks
}

}  // namespace
