// Forwarding through the command buffers and the serial slaves, on UART
// models with in-memory wires: COM3 is the gateway port with a scripted RTU
// device behind it, COM4 the RTU slave port, COM5 the ASCII slave port.
#include <deque>

#include "fixture.h"

namespace {

using fake::bytes;

// The device lives only while board time runs: runFor calls betweenPasses after each 200 us step,
// and that polls COM3's wire. Answers must therefore be queued before the pass in which their
// request completes, or the device stays silent.
struct Forwarding : SerialGateway {
  // The device behind COM3: one scripted answer per request ("" stays
  // silent), and the requests it saw.
  std::deque<std::string> answers;
  std::vector<std::string> seen;

  void betweenPasses() override { device(); }

  // The device takes a request once a whole 8-byte or longer RTU frame with
  // a good CRC is on the line.
  void device() {
    std::string& in = pending;
    in += wire(3).take_sent();
    // Unit id, function and CRC make four bytes, the shortest frame taken; the request {5, 0x11}
    // is one of that size.
    if (in.size() < 4) return;
    Modbus_GetCRC(reinterpret_cast<const uint8_t*>(in.data()), static_cast<uint16_t>(in.size() - 2));
    // A frame still arriving fails this check and stays in pending, so the next call tries again
    // with more bytes.
    if (uint8_t(in[in.size() - 2]) != CRCLo || uint8_t(in[in.size() - 1]) != CRCHi) return;
    // Kept without its CRC, so tests compare it with the bytes they stored.
    seen.push_back(in.substr(0, in.size() - 2));
    in.clear();
    if (answers.empty()) return;
    std::string a = answers.front();
    answers.pop_front();
    if (!a.empty()) wire(3).feed(a);
  }
  // Bytes from COM3 that do not yet form a whole frame, carried from one device call to the next.
  std::string pending;

  // Runs the board in 1 ms steps until the condition holds. It is tested before the first step, so
  // one that is already true costs no board time; false means the limit, in board time, ran out.
  template <class Pred>
  bool runUntil(Pred pred, vb::Time limit = 2 * vb::kSec) {
    vb::Time end = board.now() + limit;
    while (!pred()) {
      if (board.now() >= end) return false;
      runFor(vb::kMs);
    }
    return true;
  }

  // Joins every send to the socket, so comparing with one frame also proves that nothing else was
  // sent there.
  std::string sentTo(int socket) {
    std::string out;
    for (auto& s : fake::state.sent)
      if (s.socket == socket) out += s.bytes;
    return out;
  }

  // True when the four command slots of COM3 have status 0, that is, no request is queued or
  // waiting for its answer.
  bool allFree() {
    for (int k = 0; k < 4; ++k)
      if (mtModbusPort[3].iStatus[k] != 0) return false;
    return true;
  }
};

TEST_F(Forwarding, ReplyGoesBackUnderTheRequestHeaderWithItsLength) {
  const struct {
    const char* what;
    std::string request, answer, expected;
  } cases[] = {
      {"read", bytes({3, 3, 0, 0, 0, 2}), bytes({3, 3, 4, 0, 0x0A, 0, 0x0B}), bytes({3, 3, 4, 0, 0x0A, 0, 0x0B})},
      {"exception", bytes({3, 3, 0, 0, 0, 2}), bytes({3, 0x83, 2}), bytes({3, 0x83, 2})},
      {"write", bytes({4, 6, 0, 1, 0x12, 0x34}), bytes({4, 6, 0, 1, 0x12, 0x34}), bytes({4, 6, 0, 1, 0x12, 0x34})},
      {"no length rule", bytes({5, 0x11}), bytes({5, 0x11, 2, 0xAA, 0xBB}), bytes({5, 0x11, 2, 0xAA, 0xBB})},
  };
  // A high byte other than zero shows that both bytes of the transaction id come back.
  int tid = 0x1200;
  for (const auto& c : cases) {
    fake::state.sent.clear();
    answers = {withCrc(c.answer)};
    store(7, ++tid, c.request);
    ASSERT_TRUE(runUntil([&] { return !fake::state.sent.empty(); })) << c.what;
    EXPECT_EQ(seen.back(), c.request) << c.what;
    // The length field must follow the reply, not the request: the read case asks with 6 bytes and
    // is answered with 7.
    EXPECT_EQ(sentTo(7), tcp(tid, c.expected)) << c.what;
    EXPECT_TRUE(allFree()) << c.what;
  }
}

TEST_F(Forwarding, FourQueuedRequestsAreServedInOrderThroughFailures) {
  mtModbusPort[3].iTimeout = 50;
  uint32_t timeouts = lTimeoutError;
  std::string bad = withCrc(bytes({2, 3, 2, 0, 2}));
  bad.back() ^= 1;
  // In turn: silence, a wrong CRC, a frame cut to two bytes, and a good reply. Each failure must
  // free its slot and let the next request out.
  answers = {"", bad, bytes({2, 3}), withCrc(bytes({2, 3, 2, 0, 4}))};
  // All four are stored before the board runs again, so they fill the port's four slots together.
  for (int i = 1; i <= 4; ++i) store(3, i, bytes({2, 3, 0, i, 0, 1}));
  ASSERT_TRUE(runUntil([&] { return allFree() && seen.size() == 4; }));
  runFor(20 * vb::kMs);
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i], bytes({2, 3, 0, i + 1, 0, 1})) << i;
  EXPECT_EQ(sentTo(3), tcp(4, bytes({2, 3, 2, 0, 4}))) << "only the good reply reaches the client";
  // Only the silent answer counts as a time-out; the two damaged ones do not.
  EXPECT_EQ(lTimeoutError, timeouts + 1);
}

TEST_F(Forwarding, SilentDeviceTimesOutAfterTheSetTime) {
  mtModbusPort[3].iTimeout = 100;
  answers = {""};
  store(3, 1, bytes({2, 3, 0, 0, 0, 1}));
  runFor(90 * vb::kMs);
  EXPECT_EQ(mtModbusPort[3].iStatus[0], 2) << "still waiting before the time-out";
  // The two checks lie at 90 and 110 ms, either side of the 100 ms setting; sending the 8-byte
  // request takes under 1 ms of that.
  runFor(20 * vb::kMs);
  EXPECT_EQ(mtModbusPort[3].iStatus[0], 0);
  EXPECT_EQ(mtModbusPort[3].iIndex, 1);
  EXPECT_TRUE(fake::state.sent.empty());
}

TEST_F(Forwarding, LateReplyOfAnEarlierRequestIsNotTheAnswer) {
  mtModbusPort[3].iTimeout = 30;
  answers = {"", ""};
  store(3, 1, bytes({2, 3, 0, 0, 0, 1}));
  store(4, 2, bytes({3, 4, 0, 0, 0, 1}));
  // The second request goes out only after the first has timed out, so from here the port waits
  // for unit 3, function 4.
  ASSERT_TRUE(runUntil([&] { return seen.size() == 2; }));
  wire(3).feed(withCrc(bytes({2, 3, 2, 0x11, 0x11})));  // unit 2's answer, too late
  // Well inside the 30 ms time-out, so the second request is still waiting when its own answer
  // comes.
  runFor(5 * vb::kMs);
  EXPECT_TRUE(fake::state.sent.empty());
  wire(3).feed(withCrc(bytes({3, 4, 2, 0x22, 0x22})));
  ASSERT_TRUE(runUntil([&] { return !fake::state.sent.empty(); }));
  EXPECT_EQ(sentTo(4), tcp(2, bytes({3, 4, 2, 0x22, 0x22})));
  EXPECT_EQ(sentTo(3), "");
}

TEST_F(Forwarding, ReplyTooLongForTheSlotReleasesIt) {
  // 300 bytes without a CRC. The first request gets no reply, and the second must still be served.
  answers = {bytes({2}) + std::string(299, '\x41'), withCrc(bytes({2, 3, 2, 0, 9}))};
  store(3, 1, bytes({2, 3, 0, 0, 0, 1}));
  store(3, 2, bytes({2, 3, 0, 1, 0, 1}));
  ASSERT_TRUE(runUntil([&] { return allFree() && seen.size() == 2; }));
  EXPECT_EQ(sentTo(3), tcp(2, bytes({2, 3, 2, 0, 9})));
}

TEST_F(Forwarding, ReusedSocketNumberGetsNoReplyOfTheClosedClient) {
  mtModbusPort[3].iTimeout = 200;
  answers = {""};
  store(5, 1, bytes({2, 3, 0, 0, 0, 1}));  // sent, the device is slow
  store(5, 2, bytes({2, 3, 0, 1, 0, 1}));  // queued
  ASSERT_TRUE(runUntil([&] { return seen.size() == 1; }));
  ReleaseModbusSocket(5);  // the client closes
  Port502Start(5);         // a new client gets socket 5
  // Stored before the old reply arrives, so socket 5 is open again and a reply matched by socket
  // number alone would reach the new client.
  store(5, 9, bytes({2, 3, 0, 7, 0, 1}));
  answers = {withCrc(bytes({2, 3, 2, 0, 7}))};
  wire(3).feed(withCrc(bytes({2, 3, 2, 0, 1})));  // the old request's reply
  ASSERT_TRUE(runUntil([&] { return !fake::state.sent.empty(); }));
  runFor(20 * vb::kMs);
  // The two are the old client's first request, already sent, and the new client's.
  ASSERT_EQ(seen.size(), 2u) << "the queued request of the old client is never sent";
  EXPECT_EQ(seen[1], bytes({2, 3, 0, 7, 0, 1}));
  EXPECT_EQ(sentTo(5), tcp(9, bytes({2, 3, 2, 0, 7})));
}

TEST_F(Forwarding, RtuSlaveAnswersLocallyAndForwards) {
  iMemory_AO[0] = 0x0102;
  const struct {
    const char* what;
    std::string request, answer, expected;
  } cases[] = {
      {"holding registers", bytes({1, 3, 0, 0, 0, 1}), "", bytes({1, 3, 2, 1, 2})},
      {"device check", bytes({1, 0x13, 0x10, 0x20}), "", ""},
      {"config report", bytes({9, 0x6B, 1}), "", ""},
      {"forwarded", bytes({2, 3, 0, 5, 0, 1}), bytes({2, 3, 2, 0xBE, 0xEF}), bytes({2, 3, 2, 0xBE, 0xEF})},
  };
  for (const auto& c : cases) {
    // The first three cases leave the device without an answer, so their replies can only come
    // from the gateway itself.
    if (!c.answer.empty()) answers = {withCrc(c.answer)};
    wire(4).feed(withCrc(c.request));
    // Five bytes only show that a reply has begun; the 5 ms after it leave time for some 57 more
    // at 115200 baud.
    ASSERT_TRUE(runUntil([&] { return wire(4).sent.size() >= 5; })) << c.what;
    runFor(5 * vb::kMs);
    std::string out = wire(4).take_sent();
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(withCrc(out.substr(0, out.size() - 2)), out) << c.what << ": reply with its CRC";
    // Where no reply is given in the table, only the CRC and the function code are checked.
    if (!c.expected.empty()) {
      EXPECT_EQ(out, withCrc(c.expected)) << c.what;
    }
    EXPECT_EQ(out[1], c.request[1]) << c.what;
  }
}

TEST_F(Forwarding, RtuSlaveRejectsBadFramesAndRecovers) {
  uint32_t crcErrors = lCRCError;
  std::string badCrc = withCrc(bytes({1, 3, 0, 0, 0, 1}));
  badCrc.back() ^= 0x40;
  // The second frame has a good CRC but function 8; it too is dropped without a reply and counted
  // in lCRCError.
  const std::string rejected[] = {badCrc, withCrc(bytes({1, 8, 0, 0, 0x12, 0x34}))};
  for (const auto& r : rejected) {
    wire(4).feed(r);
    runFor(30 * vb::kMs);
    EXPECT_EQ(wire(4).take_sent(), "");
  }
  EXPECT_EQ(lCRCError, crcErrors + 2);
  wire(4).feed(withCrc(bytes({1, 3, 0, 0, 0, 1})));
  ASSERT_TRUE(runUntil([&] { return wire(4).sent.size() >= 7; }));
  EXPECT_EQ(wire(4).take_sent(), withCrc(bytes({1, 3, 2, 0, 0})));
}

TEST_F(Forwarding, AsciiSlaveAnswersLocallyAndForwards) {
  iMemory_AO[0] = 0x00AB;
  const struct {
    const char* what;
    std::string text, answer, expected;
  } cases[] = {
      {"local", ":010300000001FB\r\n", "", asciiFrame(bytes({1, 3, 2, 0, 0xAB}))},
      {"lower case", ":010300000001fb\r\n", "", asciiFrame(bytes({1, 3, 2, 0, 0xAB}))},
      {"no colon", "X010300000001FB\r\n", "", asciiFrame(bytes({1, 3, 2, 0, 0xAB}))},
      {"forwarded", asciiFrame(bytes({2, 4, 0, 0, 0, 1})), bytes({2, 4, 2, 0x12, 0x34}),
       asciiFrame(bytes({2, 4, 2, 0x12, 0x34}))},
  };
  // The device behind COM3 speaks RTU, so the forwarded answer gets a CRC there and must leave
  // COM5 as hex text with an LRC.
  for (const auto& c : cases) {
    if (!c.answer.empty()) answers = {withCrc(c.answer)};
    wire(5).feed(c.text);
    ASSERT_TRUE(runUntil([&] { return wire(5).sent.size() >= c.expected.size(); })) << c.what;
    EXPECT_EQ(wire(5).take_sent(), c.expected) << c.what;
  }
}

TEST_F(Forwarding, AsciiSlaveRejectsABadLrcAndRecovers) {
  uint32_t crcErrors = lCRCError;
  // The bytes add up to 5, so the right LRC is 0xFB; a wrong one counts in the same counter as a
  // bad CRC.
  wire(5).feed(":010300000001FA\r\n");
  runFor(30 * vb::kMs);
  EXPECT_EQ(wire(5).take_sent(), "");
  EXPECT_EQ(lCRCError, crcErrors + 1);
  wire(5).feed(":010300000001FB\r\n");
  ASSERT_TRUE(runUntil([&] { return !wire(5).sent.empty() && wire(5).sent.back() == '\n'; }));
  EXPECT_EQ(wire(5).take_sent(), asciiFrame(bytes({1, 3, 2, 0, 0})));
}

TEST_F(Forwarding, LongAsciiRequestAtALowRateIsAccepted) {
  useBaud(2400);
  std::string write = bytes({1, 16, 0, 0, 0, 60, 120});
  for (int i = 0; i < 60; ++i) write += bytes({0, i});
  // 127 bytes and the LRC make 256 hex digits, 259 characters with the colon and CR LF; at 240
  // characters a second that is 1.08 s, hence the longer limit below.
  std::string text = asciiFrame(write);  // about a second on the line
  wire(5).feed(text);
  ASSERT_TRUE(runUntil([&] { return !wire(5).sent.empty() && wire(5).sent.back() == '\n'; }, 5 * vb::kSec));
  EXPECT_EQ(wire(5).take_sent(), asciiFrame(bytes({1, 16, 0, 0, 0, 60})));
  EXPECT_EQ(iMemory_AO[59], 59);
}

// Read replies of n holding registers: 2n data bytes after the byte count.
std::string readReply(int unit, int n) {
  std::string r = bytes({unit, 3, 2 * n});
  // Each register holds its own index, so a lost or shifted byte shows up in the comparison.
  for (int i = 0; i < n; ++i) r += bytes({i >> 8, i & 0xFF});
  return r;
}

// The deep FIFOs hold up to a trigger level (64) of bytes before they
// interrupt, longer than the gap at every rate: the collectors take what the
// receiver holds, so long frames arrive whole. Replies of 123 registers and
// more do not fit a slot and are answered all the same.
TEST_F(Forwarding, LongFramesArriveWholeThroughDeepFifos) {
  for (uint32_t baud : {9600u, 115200u}) {
    fitUarts(vb::UartType::U16950, baud);
    ASSERT_EQ(GetComFifoTriggerLevel(3), 64);
    // With 5 bytes around the data, the replies run from 7 bytes, below the trigger level, to 255.
    for (int n : {1, 40, 64, 100, 120, 123, 125}) {
      fake::state.sent.clear();
      answers = {withCrc(readReply(2, n))};
      store(3, n, bytes({2, 3, 0, 0, 0, n}));
      ASSERT_TRUE(runUntil([&] { return allFree(); })) << baud << " baud, " << n << " registers";
      EXPECT_EQ(sentTo(3), tcp(n, readReply(2, n))) << baud << " baud, " << n << " registers";
    }
    answers = {withCrc(readReply(2, 125))};
    wire(4).feed(withCrc(bytes({2, 3, 0, 0, 0, 125})));  // from the RTU slave port
    ASSERT_TRUE(runUntil([&] { return wire(4).sent.size() >= 255; })) << baud << " baud, forwarded";
    EXPECT_EQ(wire(4).take_sent(), withCrc(readReply(2, 125))) << baud << " baud";
    std::string write = bytes({1, 16, 0, 0, 0, 100, 200});
    for (int i = 0; i < 100; ++i) write += bytes({0, i + 1});
    wire(4).feed(withCrc(write));
    ASSERT_TRUE(runUntil([&] { return wire(4).sent.size() >= 8; })) << baud << " baud, RTU slave";
    EXPECT_EQ(wire(4).take_sent(), withCrc(bytes({1, 16, 0, 0, 0, 100}))) << baud << " baud";
    EXPECT_EQ(iMemory_AO[99], 100);
    // Cleared so that the second rate cannot pass on the value written at the first.
    iMemory_AO[99] = 0;
  }
}

}  // namespace
