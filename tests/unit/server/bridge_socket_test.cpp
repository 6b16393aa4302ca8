// The bridge between real kit connections and a fake serial port.
#include <deque>

#include "tests/unit/host_wait.h"
#include "tests/unit/server/bridge_fixture.h"
#include "tests/unit/server/kit_peer.h"

namespace {

using namespace bridgetest;

// Indexed by COM number, so element 0 is unused. SetUp points the driver's _MsrChanged and _CurMsr
// entries here, and a test raises a modem status change by writing both arrays.
int16_t g_msr_changed[9];
int16_t g_msr[9];

struct SocketBridge : BridgeTest {
  std::deque<KitPeer> peers;  // stable references

  void SetUp() override {
    // With no listeners every socket number gets a ring, which is needed because the kit, not the
    // test, picks the number of a connection.
    start(8, 0);
    InstallSocketCloseHooks();
    OpMode = 0;
    FD_ZERO(&SocketActive);
    for (int i = 0; i < kMaxPorts; ++i) {
      // One buffer can serve all ports because only COM3's read pointer delivers bytes; the others
      // are read_none.
      ResponseFromComport[i] = response;
      g_msr_changed[i + 1] = 0;
      _MsrChanged[i + 1] = &g_msr_changed[i + 1];
      _CurMsr[i + 1] = &g_msr[i + 1];
    }
  }
  void TearDown() override {
    // Table entries are emptied before their peers close, and the base class then drops the ring
    // pointers, so no entry still in use is left without its ring.
    for (auto& p : peers) {
      SocketType[p.kit_socket] = 0;
      sst[p.kit_socket].flag = 0;
      p.close();
    }
    BridgeTest::TearDown();
  }

  // A client of table entry `entry` (0 the command port, n the data port of COMn).
  KitPeer& connect(int entry) {
    peers.emplace_back();
    KitPeer& p = peers.back();
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_TRUE(p.open());
    int s = p.kit_socket;
    SocketType[s] = 2;
    TcpPortIdx[s] = int16_t(entry);
    sst[s].flag = 1;
    // pass() selects on a copy of SocketActive, so a connection missing from it would never be
    // read.
    FD_SET(s, &SocketActive);
    SocketConnected++;
    TcpPortConnected[entry]++;
    return p;
  }
  // The main loop's part: read every readable data connection, then the bridge.
  void pass() {
    CurrentLoopTimeTicks = GetTimeTicks();
    if (CurrentLoopTimeTicks == 0) CurrentLoopTimeTicks = 0xFFFFFFFF;  // 0 means no stamp
    // The bridge steps run before the select, so bytes that the reads below leave in a ring go out
    // in a later pass.
    ScanComPortData();
    OpMode == 1 ? CheckDataToComPort1() : CheckDataToComPort();
    DoCheckUartMsr();
    // select overwrites the set it is given, hence the copy. The zero timeout only polls, because
    // board time moves on in passes_for and not here.
    fd_set readable = SocketActive;
    timeval no_wait{0, 0};
    if (selectsocket(MaxSocket, &readable, nullptr, nullptr, &no_wait) <= 0) return;
    // Command clients have table entry 0 and are skipped. Entry n belongs to port index n - 1.
    for (int s = 0; s < kMaxSocketCount; ++s)
      if (FD_ISSET(s, &readable) && SocketType[s] == 2 && TcpPortIdx[s] > 0) SocketToComPort(s, TcpPortIdx[s] - 1);
  }
  void passes_for(unsigned ms) {
    vb::Time end = board.now() + ms * vb::kMs;
    while (board.now() < end) {
      pass();
      // Half a millisecond per pass, so passes_for(5) makes about ten passes.
      board.run_until(board.now() + 500 * vb::kUs);
    }
  }
  // Passes until done() holds: a result of the clients' bytes, bounded in
  // host time.
  template <class Pred>
  bool settle(Pred done) {
    return hostwait::Until(board, done, [&] { passes_for(1); });
  }
};

TEST_F(SocketBridge, Mode0EveryClientGetsEveryByteAndWritesToThePort) {
  KitPeer& a = connect(kPort);
  KitPeer& b = connect(kPort);
  std::string binary;
  // All 256 values, so a zero byte or a control character treated specially in either direction
  // would show.
  for (int c = 0; c < 256; ++c) binary += char(c);
  from_port = binary;
  passes_for(5);
  EXPECT_EQ(a.read(), binary);
  EXPECT_EQ(b.read(), binary);
  a.write("from a");
  // Waits for a's bytes before b writes; otherwise the order at the port would depend on which
  // connection is read first.
  EXPECT_TRUE(settle([] { return to_port == "from a"; }));
  b.write(binary);
  EXPECT_TRUE(settle([&] { return to_port == "from a" + binary; }));
}

TEST_F(SocketBridge, Mode0InputWithoutClientIsDropped) {
  from_port = "nobody";
  passes_for(5);
  EXPECT_EQ(ResponseIdx[kPort - 1], 0);
  EXPECT_TRUE(from_port.empty());
}

TEST_F(SocketBridge, Mode1AnswerGoesToTheOwnerOnly) {
  OpMode = 1;
  KitPeer& a = connect(kPort);
  KitPeer& b = connect(kPort);
  a.write("req-a");
  ASSERT_TRUE(settle([] { return to_port == "req-a"; }));
  b.write("req-b");
  passes_for(3);
  EXPECT_EQ(to_port, "req-a") << "b waits while a owns the port";
  from_port = "ans-a";
  // The answer to a frees the port, and only then does b's waiting request follow.
  ASSERT_TRUE(settle([] { return to_port == "req-areq-b"; }));
  EXPECT_EQ(a.read(), "ans-a");
  EXPECT_EQ(b.read(), "");
  from_port = "ans-b";
  // Five bytes are far below the 1460-byte threshold, so they are forwarded by the 2 ms idle rule
  // that start() sets; 5 ms covers it.
  passes_for(5);
  EXPECT_EQ(b.read(), "ans-b");
  EXPECT_EQ(a.read(), "");
}

TEST_F(SocketBridge, PortOutOfTheTunnelDiscardsClientBytes) {
  KitPeer& a = connect(kPort);
  DisableCom(kPort);
  a.write("discard me");
  // Nothing is expected to arrive, so there is no condition to settle on and a fixed span is used.
  passes_for(5);
  EXPECT_EQ(to_port, "");
  EXPECT_EQ(TalmSocketRingPending(a.kit_socket), 0);
  EXPECT_EQ(SocketType[a.kit_socket], 2) << "the client stays connected";
}

TEST_F(SocketBridge, PeerCloseLeavesNoBytesForTheNextConnection) {
  OpMode = 1;
  tx_room = 0;  // the port takes nothing yet
  KitPeer& a = connect(kPort);
  int s = a.kit_socket;
  a.write("stale request");
  // The hang-up must find the whole request in the ring: "stale request" is 13 bytes.
  ASSERT_TRUE(settle([&] { return TalmSocketRingPending(s) == 13; }));
  a.hang_up();
  ASSERT_TRUE(settle([&] { return SocketType[s] == 0; }));
  EXPECT_EQ(TalmSocketRingPending(s), 0);
  EXPECT_EQ(CmdReady[s], 0u);
  // Room returns only after the close, so any leftover byte would now show up in to_port.
  tx_room = 1023;
  passes_for(5);
  EXPECT_EQ(to_port, "") << "nothing of the closed client reaches the port";
}

TEST_F(SocketBridge, FullRingStopsReadingUntilThePortTakesBytes) {
  tx_room = 0;
  KitPeer& a = connect(kPort);
  int s = a.kit_socket;
  std::string flood(5000, 'x');
  for (size_t i = 0; i < flood.size(); ++i) flood[i] = char('a' + i % 26);
  a.write(flood);
  // A full ring holds one byte less than its size, because equal in and out indices mean empty.
  ASSERT_TRUE(settle([&] { return TalmSocketRingPending(s) == kSocketRingSize - 1; }));
  passes_for(2);
  EXPECT_FALSE(FD_ISSET(s, &SocketActive)) << "out of the select set while its ring is full";
  tx_room = 1 << 20;
  ASSERT_TRUE(settle([&] { return to_port.size() == flood.size(); }));
  EXPECT_EQ(to_port, flood) << "nothing lost or reordered";
  EXPECT_TRUE(FD_ISSET(s, &SocketActive));
}

TEST_F(SocketBridge, ModemStatusChangesAreReportedToCommandClients) {
  KitPeer& cmd = connect(0);
  KitPeer& data = connect(kPort);
  // COM6 is set up first, yet the report lists COM3 first: it goes by port number, with the status
  // in hex.
  g_msr[6] = 0x11;
  g_msr_changed[6] = 1;
  g_msr[3] = 0xB1;
  g_msr_changed[3] = 1;
  pass();
  EXPECT_EQ(cmd.read(), "MSR3=B1MSR6=11");
  EXPECT_EQ(data.read(), "");
  EXPECT_EQ(g_msr_changed[3], 0);
  pass();
  EXPECT_EQ(cmd.read(), "") << "reported once";
}

}  // namespace
