/*
 * Drives TalmTimer, the periodic housekeeping routine, on a simulated board whose clock the tests
 * move forward themselves. After a clock step they call TalmTimer and look at its effect: a reset
 * thrown as BoardReset, the level of the LED pin, or the entries of the socket table. The routine
 * keeps its state in globals, so the fixture prepares timeouts and stopwatches before a test and
 * puts the saved settings back afterwards.
 */
#include "server/talmtimer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/lib.h"
#include "board/pio.h"
#include "platform/board.h"
#include "server/socktab.h"
#include "server/talm.h"
#include "settings/eepsettings.h"
#include "tests/unit/board/fixture.h"
#include "tests/unit/server/kit_peer.h"

namespace {

// Answers one value at I/O port 0x304, where the LED pattern switch sits.
struct PatternSwitch : vb::IoDevice {
  uint8_t value = 0;
  uint16_t io_read(uint16_t) override { return value; }
  void io_write(uint16_t, uint16_t) override {}
};

struct Housekeeping : boardtest::BoardTest {
  PatternSwitch pattern;
  int16_t saved_opmode = OpMode, saved_led = bLedControl, saved_telnet = bUseTelnet, saved_master = MasterSocketNo;
  uint32_t saved_system = ulSystemTimeout, saved_socket = ulSocketTimeout;

  void SetUp() override {
    __Init_Module();
    board.map_io(0x304, 0x304, &pattern);
    ulSystemTimeout = 0;
    ulSocketTimeout = 0;
    bUseTelnet = 0;
    MasterSocketNo = 0;
    // Restarted so that time counted during an earlier test can't make something due at once.
    T_StopWatchStart(&swTimer);
    T_StopWatchStart(&swLed);
    T_StopWatchStart(&swSystem);
  }
  void TearDown() override {
    board.unmap_io(&pattern);
    OpMode = saved_opmode, bLedControl = saved_led, bUseTelnet = saved_telnet, MasterSocketNo = saved_master;
    ulSystemTimeout = saved_system, ulSocketTimeout = saved_socket;
  }
  bool lit() { return GetPio(LedPin) == 0; }
  // The LED after each of `steps` housekeeping runs 100 ms apart.
  std::vector<int> led_steps(int steps) {
    // 100 ms is twice the 50 ms gate, so each run gets through and gives one LED step.
    std::vector<int> seen;
    for (int i = 0; i < steps; ++i) {
      run_for(100 * vb::kMs);
      TalmTimer();
      seen.push_back(lit());
    }
    return seen;
  }
};

// The pattern of ten steps, starting at the phase where `seen` starts.
std::vector<int> rotated(std::vector<int> pattern, const std::vector<int>& seen) {
  // Tries each shift r until the shifted pattern equals seen. If none fits, the unshifted pattern
  // comes back and the caller's EXPECT_EQ fails, printing both sequences.
  for (size_t r = 0; r < pattern.size(); ++r) {
    std::vector<int> p;
    for (size_t i = 0; i < seen.size(); ++i) p.push_back(pattern[(i + r) % pattern.size()]);
    if (p == seen) return p;
  }
  return pattern;
}

TEST_F(Housekeeping, RunsAtMostEveryFiftyMilliseconds) {
  ulSystemTimeout = 1;  // due at the first run that gets past the gate
  run_for(49 * vb::kMs);
  // A reset thrown here, at 49 ms, would fail the test. The refused call must not restart the wait
  // either, or the call 1 ms later would also be too early.
  TalmTimer();
  run_for(1 * vb::kMs);
  EXPECT_THROW(TalmTimer(), vb::BoardReset);
}

TEST_F(Housekeeping, SystemTimeoutResetsTheModule) {
  ulSystemTimeout = 30000;
  // 599 runs of 50 ms make 29950 ms, just short of the limit; the run after them reaches 30000 ms.
  for (int i = 0; i < 599; ++i) {
    run_for(50 * vb::kMs);
    ASSERT_NO_THROW(TalmTimer()) << i;
  }
  run_for(50 * vb::kMs);
  try {
    TalmTimer();
    FAIL() << "no reset";
  } catch (const vb::BoardReset& r) {
    EXPECT_EQ(r.cause, vb::ResetCause::JumpToReset);
  }
}

TEST_F(Housekeeping, LedPatternByMode) {
  OpMode = 1;
  led_steps(10);  // settle from whatever phase and state the last test left
  auto seen = led_steps(20);
  EXPECT_EQ(seen, rotated({1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0}, seen));

  OpMode = 0;
  led_steps(10);
  seen = led_steps(10);
  int on = 0;
  for (int v : seen) on += v;
  EXPECT_EQ(on, 5);  // half a second on, half a second off
  EXPECT_EQ(seen, rotated({1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, seen));

  // OpMode is still 0; this switch value makes the LED change at each step instead of each fifth.
  pattern.value = 0x53;
  seen = led_steps(4);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[2], seen[3]);
}

TEST_F(Housekeeping, IdleTimeOutClosesConnectionsOnly) {
  KitPeer peer;
  ASSERT_TRUE(peer.open());
  int conn = peer.kit_socket, listener = peer.listener;
  SocketType[conn] = 2;
  SocketType[listener] = 1;
  sst[conn].flag = sst[listener].flag = 1;
  // A limit of 0 turns the idle check off, so the connection must survive the first round. In the
  // second the 2 s wait exceeds the 1000 ms limit.
  for (uint32_t timeout : {0u, 1000u}) {
    ulSocketTimeout = timeout;
    T_StopWatchStart(&swSocket[conn]);
    T_StopWatchStart(&swSocket[listener]);
    run_for(2 * vb::kSec);
    for (int i = 0; i < 2 * kMaxSocketCount; ++i) {
      run_for(50 * vb::kMs);
      TalmTimer();
    }
    EXPECT_EQ(sst[listener].flag, 1) << timeout;
    EXPECT_EQ(SocketType[listener], 1) << timeout;
    EXPECT_EQ(sst[conn].flag, timeout ? 0 : 1) << timeout;
  }
  EXPECT_EQ(peer.read(100), "");  // the client sees the close
  SocketType[listener] = 0;
  sst[listener].flag = 0;
  peer.close();
}

}  // namespace
