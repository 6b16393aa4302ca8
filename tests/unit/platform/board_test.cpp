#include "platform/board.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/cpu.h"
#include "platform/devices/pic.h"
#include "platform/devices/pio.h"
#include "platform/devices/sysconfig.h"
#include "platform/devices/timers.h"
#include "platform/rom_board.h"
#include "tests/unit/host_wait.h"

namespace {

struct BoardFixture : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  void SetUp() override { rom.power_up(); }
};

TEST_F(BoardFixture, SystemTickCountsMilliseconds) {
  board.run_until(board.now() + 25 * vb::kMs);
  EXPECT_EQ(rom.ticks(), 25u);
}

TEST_F(BoardFixture, Timer2CountRunsOverOneMillisecond) {
  board.run_until(3 * vb::kMs + 500 * vb::kUs);
  uint16_t c = inpw(0xFF60);
  EXPECT_NEAR(c, 5000, 20);
}

int g_order[8];
int g_n;
void isr_int0() {
  g_order[g_n++] = 0x0C;
  outpw(0xFF22, 0x0C);
}
void isr_int1() {
  g_order[g_n++] = 0x0D;
  outpw(0xFF22, 0x0D);
}

TEST_F(BoardFixture, HigherPriorityTakenFirstAndEdgeLatchesOnce) {
  g_n = 0;
  disable();
  setvect(0x0C, isr_int0);
  setvect(0x0D, isr_int1);
  outpw(0xFF38, 0x0005);  // INT0 edge, priority 5
  outpw(0xFF3A, 0x0002);  // INT1 edge, priority 2
  board.pic().set_line(vb::Irq::Int0, true);
  board.pic().set_line(vb::Irq::Int1, true);
  board.pic().set_line(vb::Irq::Int0, false);
  board.pic().set_line(vb::Irq::Int0, true);  // second edge while pending: one request
  enable();
  ASSERT_EQ(g_n, 2);
  EXPECT_EQ(g_order[0], 0x0D);
  EXPECT_EQ(g_order[1], 0x0C);
}

int g_level_calls;
void isr_level() {
  if (++g_level_calls == 3) vb::Board::get().pic().set_line(vb::Irq::Int4, false);
  outpw(0xFF22, 0x10);
}

TEST_F(BoardFixture, LevelSourceReentersUntilInactive) {
  g_level_calls = 0;
  setvect(0x10, isr_level);
  outpw(0xFF40, 0x0015);
  board.pic().set_line(vb::Irq::Int4, true);
  inp(0x80);  // any platform call takes pending interrupts
  EXPECT_EQ(g_level_calls, 3);
}

TEST_F(BoardFixture, PinsAreWiredAndAndNotifyInOrder) {
  std::vector<std::pair<int, bool>> seen;
  board.pio().listen(3, [&](int p, bool l) { seen.push_back({p, l}); });
  board.pio().listen(26, [&](int p, bool l) { seen.push_back({p, l}); });
  // PIO3 and PIO26 as outputs, both low in one write each.
  outpw(0xFF70, inpw(0xFF70) | 0x0008);
  outpw(0xFF72, inpw(0xFF72) & ~0x0008);
  outpw(0xFF74, 0);
  EXPECT_FALSE(board.pio().level(3));
  outpw(0xFF72, inpw(0xFF72) | 0x0008);  // back to input: pulled up
  EXPECT_TRUE(board.pio().level(3));
  int dev;
  board.pio().drive(3, &dev, 0);  // a device pulls it low
  EXPECT_FALSE(board.pio().level(3));
  EXPECT_EQ(inpw(0xFF74) & 0x0008, 0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(3, false));
  EXPECT_EQ(seen[1], std::make_pair(3, true));
  EXPECT_EQ(seen[2], std::make_pair(3, false));
}

TEST_F(BoardFixture, WatchdogResetsWhenNotServed) {
  bool reset = false;
  board.on_reset = [&](vb::ResetCause) {
    reset = true;
    throw vb::BoardReset{vb::ResetCause::CpuWatchdog};
  };
  board.run_until(5 * vb::kSec);  // the system serves it while the flag is 1
  EXPECT_FALSE(reset);
  *static_cast<uint8_t*>(MK_FP(0x40, 0x80)) = 0;
  EXPECT_THROW(board.run_until(10 * vb::kSec), vb::BoardReset);
  EXPECT_TRUE(reset);
}

TEST_F(BoardFixture, ArenaHeapAllocatesAndCoalesces) {
  uint32_t before = farcoreleft();
  void* a = farmalloc(1000);
  void* b = farmalloc(2000);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(in_arena(a));
  farfree(a);
  farfree(b);
  EXPECT_EQ(farcoreleft(), before);
  EXPECT_EQ(farmalloc(1u << 20), nullptr);
}

// The interest set: a descriptor wakes the board only while events are
// asked of it (a hung-up pipe nobody asks about does not end every wait),
// and a regular file, which epoll refuses, reads as always ready.
TEST_F(BoardFixture, HostDescriptorsWakeOnlyForTheEventsAsked) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  short seen = 0;
  int h = board.watch_fd(p[0], POLLIN, [&](short ev) { seen = ev; });
  EXPECT_FALSE(board.poll_host(0));
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  EXPECT_TRUE(board.poll_host(0));
  EXPECT_TRUE(seen & POLLIN);
  board.set_fd_events(h, 0);
  ::close(p[1]);
  seen = 0;
  EXPECT_FALSE(board.poll_host(0));
  EXPECT_EQ(seen, 0);
  board.set_fd_events(h, POLLIN);
  EXPECT_TRUE(board.poll_host(0));
  board.unwatch_fd(h);
  EXPECT_FALSE(board.poll_host(0));
  ::close(p[0]);

  char path[] = "/tmp/gw-board-test-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  seen = 0;
  h = board.watch_fd(file, POLLIN, [&](short ev) { seen = ev; });
  EXPECT_TRUE(board.poll_host(50 * vb::kMs));
  EXPECT_EQ(seen, POLLIN);
  board.unwatch_fd(h);
  EXPECT_FALSE(board.poll_host(0));
  ::close(file);
}

// idle() tells a wait that a device interrupt ended from one that only the
// tick ended.
void isr_int2() { outpw(0xFF22, 0x0E); }

TEST_F(BoardFixture, IdleSaysWhetherADeviceInterruptEndedIt) {
  EXPECT_FALSE(board.idle());  // the tick
  setvect(0x0E, isr_int2);
  outpw(0xFF3C, 0x0001);  // INT2: unmasked, priority 1, edge
  board.schedule_in(100 * vb::kUs, [this] { board.pic().set_line(vb::Irq::Int2, true); });
  EXPECT_TRUE(board.idle());
  board.pic().set_line(vb::Irq::Int2, false);
}

// idle_long() runs the ticks without ending, and ends at a device interrupt.
TEST_F(BoardFixture, LongIdleRunsTheTicksAndEndsAtADeviceInterrupt) {
  vb::Time start = board.now();
  uint32_t ticks = rom.ticks();
  EXPECT_FALSE(board.idle_long(10 * vb::kMs));
  EXPECT_EQ(board.now(), start + 10 * vb::kMs);
  EXPECT_EQ(rom.ticks() - ticks, 10u);

  setvect(0x0E, isr_int2);
  outpw(0xFF3C, 0x0001);  // INT2: unmasked, priority 1, edge
  vb::Time raised = board.now() + 3 * vb::kMs + 300 * vb::kUs;
  board.schedule(raised, [this] { board.pic().set_line(vb::Irq::Int2, true); });
  EXPECT_TRUE(board.idle_long(10 * vb::kMs));
  EXPECT_GE(board.now(), raised);
  EXPECT_LT(board.now(), raised + 10 * vb::kUs);  // the handler's one access
  board.pic().set_line(vb::Irq::Int2, false);
}

// A waiting paced board lets the ticks trail the host: it sleeps until the
// host is the trail past the tick or the end of a long idle instead of
// waking for each tick, and the program still sees every tick at its own
// board time. (Host time as a lower bound: a wait never ends before its
// time-out.)
TEST_F(BoardFixture, PacedIdleLetsTheTicksTrailTheHost) {
  struct Case {
    bool long_idle;
    uint32_t ticks;
    vb::Time trail;
  };
  for (const Case& c : {Case{true, 10, vb::Board::kLongIdleTrail}, Case{false, 1, vb::Board::kTickTrail}}) {
    vb::Time start = board.now();
    uint32_t ticks = rom.ticks();
    int64_t host = vb::host_monotonic_ns();
    board.set_paced(true);
    EXPECT_FALSE(c.long_idle ? board.idle_long(10 * vb::kMs) : board.idle()) << c.long_idle;
    int64_t waited = vb::host_monotonic_ns() - host;
    board.set_paced(false);
    EXPECT_EQ(rom.ticks() - ticks, c.ticks) << c.long_idle;
    EXPECT_LE(board.now() - start, c.ticks * vb::kMs) << c.long_idle;
    EXPECT_GE(waited, int64_t(board.now() - start + c.trail)) << c.long_idle;
  }
}

// An event already due when the firmware starts to wait (scheduled for the
// board's current time, or before it, by a host callback at a pacing point)
// runs in the wait, and the wait goes on to the tick: it never stands still.
TEST_F(BoardFixture, WaitsRunEventsAlreadyDue) {
  struct Case {
    bool paced, long_idle;
    vb::Time early;  // how long before the board's time the event is due
  } cases[] = {
      {false, false, 0}, {false, false, 300 * vb::kUs}, {false, true, 0},
      {true, false, 0},  {true, false, 300 * vb::kUs},  {true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "paced " << c.paced << " long " << c.long_idle << " early " << c.early);
    board.run_until(board.now() + 500 * vb::kUs);  // between two ticks
    board.set_paced(c.paced);
    bool ran = false;
    board.schedule(board.now() - c.early, [&] { ran = true; });
    vb::Time start = board.now();
    uint32_t ticks = rom.ticks();
    ASSERT_TRUE(hostwait::Ends(board, [&] { c.long_idle ? board.idle_long(2 * vb::kMs) : board.idle(); }));
    EXPECT_TRUE(ran);
    EXPECT_GT(board.now(), start);
    EXPECT_GT(rom.ticks(), ticks);
    board.set_paced(false);
  }
}

// A paced board does not give up the lead its work took: busy work beyond
// kPaceAheadBusy waits until it is back at kPaceResumeLead, not until
// the host caught up, and a waiting board runs a device's event within
// kDeviceLead of the host at once, but a host model's when the host reaches
// it. (Host time as an upper bound, so each case may take a few tries on a
// loaded machine.)
TEST_F(BoardFixture, PacedBoardKeepsTheLeadItsWorkTook) {
  setvect(0x0E, isr_int2);
  outpw(0xFF3C, 0x0001);       // INT2: unmasked, priority 1, edge
  constexpr int kSteps = 640;  // the board looks at the pace every 64 steps
  auto work = [this](vb::Time span) {
    for (int i = 0; i < kSteps; ++i) board.step(span / kSteps);
  };
  enum Case { BusyBeyondTheLimit, DeviceEventAhead, HostModelEvent };
  for (Case c : {BusyBeyondTheLimit, DeviceEventAhead, HostModelEvent}) {
    bool kept = false;
    for (int attempt = 0; attempt < 5 && !kept; ++attempt) {
      for (uint32_t t = rom.ticks(); rom.ticks() == t;) board.step(10 * vb::kUs);  // just after a tick
      vb::Time b0 = board.now();
      int64_t h0 = vb::host_monotonic_ns();
      board.set_paced(true);
      auto lead = [&] { return int64_t(board.now() - b0) - (vb::host_monotonic_ns() - h0); };
      if (c == BusyBeyondTheLimit) {
        vb::Time span = vb::Board::kPaceAheadBusy + 500 * vb::kUs;
        work(span);
        int64_t l = lead();
        EXPECT_LE(l, int64_t(vb::Board::kPaceAheadBusy + span / 10 + 100 * vb::kUs));
        kept = l >= int64_t(vb::Board::kPaceResumeLead);
      } else if (c == DeviceEventAhead) {
        work(vb::Board::kPaceAheadBusy - 500 * vb::kUs);
        board.schedule_in(300 * vb::kUs, [this] {  // before the next tick
          board.pic().set_line(vb::Irq::Int2, true);
          board.pic().set_line(vb::Irq::Int2, false);
        });
        ASSERT_TRUE(board.idle());
        kept = lead() >= int64_t(vb::Board::kPaceAheadBusy - 500 * vb::kUs);
      } else {
        // The user-mode network stands for the outside world: its events
        // run when the host reaches them, never in a device's lead.
        work(vb::Board::kPaceAheadBusy - 500 * vb::kUs);
        vb::Time at = board.now() + 300 * vb::kUs;
        int64_t ran_lead = INT64_MAX;
        board.schedule_host(at, [&] { ran_lead = lead(); });
        while (ran_lead == INT64_MAX) board.idle();
        EXPECT_LE(ran_lead, 0);
        kept = true;
      }
      board.set_paced(false);
    }
    EXPECT_TRUE(kept) << "case " << c;
  }
}

}  // namespace

// What an access costs in board time on each processor: a single IN/OUT 40
// clocks, a word on the 8-bit bus one instruction with a second bus cycle,
// an element of a string instruction its bus cycle.
struct WordPort : vb::IoDevice {
  int width;
  explicit WordPort(int w) : width(w) {}
  uint16_t io_read(uint16_t) override { return 0; }
  void io_write(uint16_t, uint16_t) override {}
  int bus_width(uint16_t) const override { return width; }
};

TEST(BoardCosts, IoAccessesCostTheirClocksOnEveryProcessor) {
  struct Case {
    const char* what;
    int width;     // of the device at 0x300 (0: split into byte cycles)
    bool auxcon8;  // AUXCON bit 0: 8-bit I/O cycles
    void (*access)();
    int clocks;
  } cases[] = {
      {"a single byte IN", 0, true, [] { inp(0x300); }, 40},
      {"a single PCB word", 0, true, [] { inpw(0xFF60); }, 40},
      {"a word OUT on the 8-bit bus", 0, true, [] { outpw(0x300, 0x1234); }, 40 + 4 + 3},
      {"a 16-bit word IN", 16, false, [] { inpw(0x300); }, 40},
      {"ten words of a string IN on the 16-bit bus", 16, false,
       [] {
         uint16_t w[10];
         insw(0x300, w, 10);
       },
       10 * (8 + 3)},
      {"ten words of a string OUT on the 8-bit bus", 0, true,
       [] {
         const uint16_t w[10] = {};
         outsw(0x300, w, 10);
       },
       10 * (8 + 3 + 4 + 3)},
      {"ten bytes of a string IN", 0, true,
       [] {
         uint8_t b[10];
         insb(0x300, b, 10);
       },
       10 * (8 + 3)},
  };
  for (const char* name : {"20mhz", "default", "80mhz"}) {
    const vb::Profile* profile = vb::find_profile(name);
    ASSERT_NE(profile, nullptr);
    for (const auto& c : cases) {
      vb::Board board(*profile);
      WordPort dev(c.width);
      board.map_io(0x300, 0x301, &dev);
      board.sysconfig().io_write(0xFFF2, c.auxcon8 ? 1 : 0);
      vb::Time start = board.now();
      c.access();
      // Each bus cycle's figure is whole nanoseconds (12.5 ns clocks at 80 MHz round down).
      double expected = double(c.clocks) * 1000.0 / profile->cpu_mhz;
      EXPECT_NEAR(double(board.now() - start), expected, 10.0) << name << ": " << c.what;
      board.unmap_io(&dev);
    }
  }
}
