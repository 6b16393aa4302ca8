/*
 * Programs the timers through their registers, runs the board for a known time and reads back
 * count, flag and enable bit. At 40 MHz a timer counts 10 times per microsecond, from which the
 * expected values follow. Register reads may take board time too, so running counts are compared
 * with a margin.
 */
#include "platform/devices/timers.h"

#include <gtest/gtest.h>

#include "platform/board.h"
#include "platform/cpu.h"

namespace {

using vb::kUs;

struct TimersTest : ::testing::Test {
  vb::Board board;
  void run_for(vb::Time dt) { board.run_until(board.now() + dt); }
};

TEST_F(TimersTest, MaxCountFlagIsSetAtMaxAndClearedByAControlWrite) {
  outpw(0xFF50, 0);
  outpw(0xFF52, 1000);  // 100 us at 40 MHz
  outpw(0xFF56, 0xC001);
  EXPECT_EQ(inpw(0xFF56) & 0x0020, 0);
  run_for(50 * kUs);
  uint16_t mid = inpw(0xFF50);
  EXPECT_NEAR(mid, 500, 20);
  EXPECT_EQ(inpw(0xFF56) & 0x0020, 0);
  // 110 us have now passed: the count reached 1000 at 100 us and stands near 100 again.
  run_for(60 * kUs);
  EXPECT_EQ(inpw(0xFF56) & 0x0020, 0x0020);
  EXPECT_LT(inpw(0xFF50), 200);  // counts on from 0 (continuous)
  uint16_t before = inpw(0xFF50);
  outpw(0xFF56, 0xC001);  // clears the flag, leaves the count running
  EXPECT_EQ(inpw(0xFF56) & 0x0020, 0);
  EXPECT_GE(inpw(0xFF50), before);
}

TEST_F(TimersTest, ControlWritesChangeTheEnableBitOnlyWithInhibit) {
  outpw(0xFF5A, 100);
  outpw(0xFF5E, 0xC001);
  EXPECT_EQ(inpw(0xFF5E) & 0x8000, 0x8000);
  // Bit 0x4000 has to be set for a write to change the enable bit 0x8000. 0xC001 carries both and
  // starts the timer; 0x4000 alone stops it.
  outpw(0xFF5E, 0x0001);  // no inhibit bit: stays enabled
  EXPECT_EQ(inpw(0xFF5E) & 0x8000, 0x8000);
  outpw(0xFF5E, 0x4000);  // stop, as the soft reset does
  EXPECT_EQ(inpw(0xFF5E) & 0x8000, 0);
  uint16_t c = inpw(0xFF58);
  run_for(100 * kUs);
  EXPECT_EQ(inpw(0xFF58), c);  // stopped
}

TEST_F(TimersTest, ASingleShotTimerStopsAtMaxCount) {
  outpw(0xFF52, 100);
  outpw(0xFF56, 0xC000);  // not continuous
  // 30 us would be 300 counts, three times the maximum, so a timer that failed to stop would show
  // itself by its enable bit.
  run_for(30 * kUs);
  EXPECT_EQ(inpw(0xFF56) & 0x8020, 0x0020);
  EXPECT_EQ(inpw(0xFF50), 0);
}

TEST(TimerClock, CountsAtAQuarterOfTheProcessorClock) {
  struct Case {
    int mhz;
    uint16_t per_ms;
  } const cases[] = {{20, 5069}, {40, 10000}, {80, 20000}};
  for (auto& c : cases) {
    vb::Profile p;
    p.cpu_mhz = c.mhz;
    vb::Board board(p);
    outpw(0xFF66, 0xC001);  // max count 0: counts 65536 per period
    vb::Time start = board.now();
    // The run is 1 ms. At 40 MHz that is 40,000,000 / 4 / 1000 = 10000 counts, and even the 20000
    // at 80 MHz stay below 65536, so the count cannot wrap.
    board.run_until(start + 1000 * vb::kMs / 1000);
    uint16_t n = inpw(0xFF60);
    EXPECT_NEAR(n, c.per_ms, 25) << c.mhz << " MHz";
  }
}

}  // namespace
