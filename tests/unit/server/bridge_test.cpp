/*
 * Drives the bridge's functions directly on table entries that have no real connection behind
 * them. request() puts bytes and a time stamp into a socket's ring, and the tests then check what
 * reaches the fake COM3, which socket owns the port and what stays pending. Time is either written
 * by hand into CurrentLoopTimeTicks or taken from the board clock by pass(). Most cases cover mode
 * 1, where one request at a time owns the port; the mode 0 cases write every client's bytes as
 * they come.
 */
#include "tests/unit/server/bridge_fixture.h"

namespace {

using namespace bridgetest;

// Both lie above the four listener numbers given to start(), which get no ring; request() on a
// number below 4 would write through an empty ring pointer's socket.
constexpr int kA = 5, kB = 6;  // two connections on COM3's data port

struct BridgeFixture : BridgeTest {
  void SetUp() override {
    start(4, 4);
    ulTimeout0 = 100;
    OpMode = 1;
    connect(kA);
    connect(kB);
  }
  void connect(int s) {
    SocketType[s] = 2;
    TcpPortIdx[s] = kPort;
    sst[s].flag = 1;
  }
  // Bytes as SocketToComPort puts them into the ring, stamped at time t.
  void request(int s, const std::string& bytes, uint32_t t) {
    // There is no check for room: a text as long as the ring would bring CmdIdx back to CmdOutIdx,
    // and the ring would look empty.
    for (char c : bytes) {
      rings[s][size_t(CmdIdx[s])] = c;
      CmdIdx[s] = int16_t((CmdIdx[s] + 1) % kSocketRingSize);
    }
    // Bytes added to a waiting request keep its first stamp, so its age counts from the oldest
    // byte. Mode 0 tests pass 0, which leaves the request unstamped.
    if (CmdReady[s] == 0) CmdReady[s] = t;
  }
  void pass() {
    // Replaces a loop time set by hand, so tests that choose their own loop time call
    // CheckDataToComPort1 directly.
    CurrentLoopTimeTicks = GetTimeTicks();
    ScanComPortData();
    OpMode == 1 ? CheckDataToComPort1() : CheckDataToComPort();
  }
  void run_ms(unsigned ms) { board.run_until(board.now() + ms * vb::kMs); }
};

TEST_F(BridgeFixture, Mode1ServesTheOldestRequestFirst) {
  request(kB, "b", 10);
  request(kA, "a", 20);
  CurrentLoopTimeTicks = 30;
  CheckDataToComPort1();
  EXPECT_EQ(to_port, "b");
  EXPECT_EQ(CurComPortSocket[kPort - 1], kB);
  EXPECT_EQ(CmdReady[kB], 0u) << "written completely";
  EXPECT_NE(CmdReady[kA], 0u) << "waits in its ring";
}

TEST_F(BridgeFixture, Mode1TieGoesToTheHigherSocket) {
  request(kA, "a", 10);
  request(kB, "b", 10);
  CurrentLoopTimeTicks = 10;
  CheckDataToComPort1();
  EXPECT_EQ(to_port, "b");
  // b's stamp was cleared when it was written, which leaves a as the oldest.
  EXPECT_EQ(TalmOldestRequest(kPort), kA);
}

TEST_F(BridgeFixture, Mode1AgeIsTakenModulo32Bits) {
  request(kA, "a", 0xFFFFFFF0u);  // before the counter wrapped
  request(kB, "b", 5);
  CurrentLoopTimeTicks = 10;
  // The ages are 10 - 0xFFFFFFF0 = 26 modulo 2^32 for kA and 10 - 5 = 5 for kB. A plain comparison
  // of stamps would pick kB.
  EXPECT_EQ(TalmOldestRequest(kPort), kA);
}

TEST_F(BridgeFixture, Mode1ReleasesStrictlyAfterTheTimeoutAndDropsALateAnswer) {
  ulTimeout0 = 20;
  request(kA, "a", 1);
  request(kB, "b", 2);
  pass();
  ASSERT_EQ(CurComPortSocket[kPort - 1], kA);
  run_ms(20);
  pass();
  EXPECT_EQ(CurComPortSocket[kPort - 1], kA) << "20 ms is not more than 20 ms";
  EXPECT_EQ(to_port, "a");
  run_ms(1);
  pass();
  EXPECT_EQ(CurComPortSocket[kPort - 1], -1) << "released after more than 20 ms";
  // The pass that releases the port doesn't hand it on; kB gets it in the next one.
  pass();
  EXPECT_EQ(to_port, "ab");
  EXPECT_EQ(CurComPortSocket[kPort - 1], kB);
  run_ms(21);
  pass();  // kB's time is up too
  EXPECT_EQ(CurComPortSocket[kPort - 1], -1);
  from_port = "late";
  pass();
  EXPECT_EQ(ResponseIdx[kPort - 1], 0) << "no request served: the answer is dropped";
  EXPECT_TRUE(from_port.empty());
}

TEST_F(BridgeFixture, Mode1RequestLongerThanTheTransmitRoomStaysPending) {
  tx_room = 3;
  request(kA, "abcdef", 1);
  pass();
  EXPECT_EQ(to_port, "abc");
  // The stamp stays until the last byte is out, so "def" is still a pending request for the next
  // pass.
  EXPECT_NE(CmdReady[kA], 0u);
  tx_room = 10;
  pass();
  EXPECT_EQ(to_port, "abcdef");
  EXPECT_EQ(CmdReady[kA], 0u);
}

TEST_F(BridgeFixture, RingIsWrittenAcrossItsEndInTwoPieces) {
  OpMode = 0;
  // "wx" fills the last two slots and "yz" slots 0 and 1, so both indices end at 2.
  CmdIdx[kA] = CmdOutIdx[kA] = kSocketRingSize - 2;
  request(kA, "wxyz", 0);
  EXPECT_EQ(CmdIdx[kA], 2);
  EXPECT_EQ(TalmSocketRingPending(kA), 4);
  EXPECT_EQ(SendSocketDataToComPort(kA), 4);
  EXPECT_EQ(to_port, "wxyz");
  EXPECT_EQ(CmdOutIdx[kA], 2);
}

TEST_F(BridgeFixture, Mode0WritesEveryClientAndRewindsEmptyRings) {
  OpMode = 0;
  request(kA, "one", 0);
  request(kB, "two", 0);
  CheckDataToComPort();
  EXPECT_EQ(to_port, "onetwo");
  // By this second call both rings are empty, and their indices are expected back at 0.
  CheckDataToComPort();
  EXPECT_EQ(CmdIdx[kA], 0);
  EXPECT_EQ(CmdOutIdx[kB], 0);
}

TEST_F(BridgeFixture, PortOutOfTheTunnelIsNotRead) {
  OpMode = 0;
  _ComEnableStatus[kPort - 1] = 0;
  from_port = "xyz";
  pass();
  // The bytes stay in the port, unlike input without a client, which is read and dropped.
  EXPECT_EQ(from_port, "xyz");
}

TEST_F(BridgeFixture, ClosedConnectionLeavesNothingForTheNextOnItsNumber) {
  request(kA, "left over", 1);
  CurComPortSocket[kPort - 1] = kA;
  // Socket numbers are reused, so ring, stamp and port ownership must all be cleared.
  TalmBridgeSocketClosed(kA);
  EXPECT_EQ(TalmSocketRingPending(kA), 0);
  EXPECT_EQ(CmdReady[kA], 0u);
  EXPECT_EQ(CurComPortSocket[kPort - 1], -1);
  pass();
  EXPECT_EQ(to_port, "");
}

struct ForwardCase {
  int held, max, threshold;
  uint32_t timeout;
  unsigned silent_ms;
  bool due;
};

TEST_F(BridgeFixture, ForwardRules) {
  const ForwardCase cases[] = {
      {1460, 1460, 1460, 0, 0, true},   // full buffer
      {100, 1460, 1460, 0, 50, false},  // no idle rule
      {100, 1460, 1460, 5, 4, false},   // not silent long enough
      {100, 1460, 1460, 5, 5, true},    // silent for the time-out
      {100, 1460, 100, 0, 0, true},     // threshold reached
      {99, 1460, 100, 0, 0, false},     // below the threshold
      {1, 1460, 1, 0, 0, true},         // every byte
      {64, 64, 1460, 0, 0, true},       // a smaller buffer is full
  };
  const int i = kPort - 1;
  for (const auto& c : cases) {
    MaxComToTcpSize[i] = int16_t(c.max);
    ComPortBufferedDataSize[i] = int16_t(c.threshold);
    ulComPortBufferedDataTimeout[i] = c.timeout;
    // Restarted for each case, so the silence measured is that case's silent_ms alone.
    T_StopWatchStart(&swDataDelay[i]);
    run_ms(c.silent_ms);
    EXPECT_EQ(TalmForwardDue(i, c.held), c.due) << "held " << c.held << " max " << c.max << " threshold " << c.threshold
                                                << " timeout " << c.timeout << " silent " << c.silent_ms;
  }
}

TEST(PortChar, DigitsThenLetters) {
  EXPECT_EQ(TalmPortChar(1), '1');
  EXPECT_EQ(TalmPortChar(9), '9');
  EXPECT_EQ(TalmPortChar(10), 'A');
}

}  // namespace
