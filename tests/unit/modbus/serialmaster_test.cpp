// The RTU and ASCII masters on COM3, a UART model on an in-memory wire: the
// request bytes each call puts on the line, and what the receive makes of
// the replies fed back, on the board's virtual clock.
#include "fixture.h"

namespace {

using fake::bytes;

// The busy flags are global and outlast a test. A request still pending from an earlier one would
// make the first send return kMasterBusy.
struct SerialMaster : ProgramPortBoard {
  void SetUp() override {
    ProgramPortBoard::SetUp();
    std::memset(giModbusRTU_Master_Busy, 0, sizeof giModbusRTU_Master_Busy);
  }

  // One blocking read of input registers 0..1 from slave 1, remote 0, with
  // the given answer already on the line.
  int16_t readTwoInputs(const std::string& answer, int16_t wait = 1) {
    EXPECT_EQ(ModbusRTU_Master_Send(kPort, 1, 4, 0, 0, 2), 0);
    sent();
    wire.feed(answer);
    // With wait 1 the call returns only with a result or after the 500 ms; with wait 0 it looks
    // once and may return kMasterPending.
    return ModbusRTU_Master_Receive(kPort, 1, 4, 0, 0, 2, 500, wait);
  }
};

// Adding 100 to a function keeps its code on the line, but a write then takes its data from the
// input tables: 105 sends DI[3], and 116 sends AI[0] and AI[1]. Plain 5 and 6 send from DO and AO.
TEST_F(SerialMaster, ArgumentsGiveTheRequestBytesInRtuAndAscii) {
  iMemory_DI[3] = 1;
  iMemory_AO[2] = 0x1234;
  // Coils 0, 3, 6 and 9 are on, so function 15 packs 1 + 8 + 64 = 0x49 and then 0x02 for coil 9.
  for (int i = 0; i < 10; ++i) iMemory_DO[i] = (i % 3 == 0) ? 5 : 0;  // bit 0 of 5 is set
  iMemory_AI[0] = 0x0102;
  iMemory_AI[1] = -1;
  const struct {
    uint8_t function;
    int16_t local, remote, count;
    std::string frame;  // from the unit id, without check; "" sends nothing
  } cases[] = {
      {4, 0, 100, 8, bytes({1, 4, 0, 0x64, 0, 8})},
      {102, 0, 0, 10, bytes({1, 2, 0, 0, 0, 10})},
      {104, 0, 5, 3, bytes({1, 4, 0, 5, 0, 3})},
      {105, 3, 7, 1, bytes({1, 5, 0, 7, 0xFF, 0})},
      {5, 1, 7, 1, bytes({1, 5, 0, 7, 0, 0})},
      {6, 2, 9, 1, bytes({1, 6, 0, 9, 0x12, 0x34})},
      {15, 0, 0x100, 10, bytes({1, 15, 1, 0, 0, 10, 2, 0x49, 0x02})},
      {116, 0, 0, 2, bytes({1, 16, 0, 0, 0, 2, 4, 1, 2, 0xFF, 0xFF})},
      {7, 0, 0, 1, ""},
      {3, 95, 0, 10, ""},  // beyond the 100-entry table
  };
  for (const auto& c : cases) {
    // No reply is ever collected in this loop, so the flag is cleared by hand before each send;
    // otherwise the next one would be refused as busy.
    std::memset(giModbusRTU_Master_Busy, 0, sizeof giModbusRTU_Master_Busy);
    // A function that is not supported, or a range beyond the local table such as 95 + 10, also
    // returns 0, so only the empty line tells that nothing was sent.
    EXPECT_EQ(ModbusRTU_Master_Send(kPort, 1, c.function, c.local, c.remote, c.count), 0);
    EXPECT_EQ(sent(), c.frame.empty() ? "" : withCrc(c.frame)) << "RTU " << int(c.function);
    std::memset(giModbusRTU_Master_Busy, 0, sizeof giModbusRTU_Master_Busy);
    EXPECT_EQ(ModbusASCII_Master_Send(kPort, 1, c.function, c.local, c.remote, c.count), 0);
    EXPECT_EQ(sent(), c.frame.empty() ? "" : asciiFrame(c.frame)) << "ASCII " << int(c.function);
  }
}

// An exception reply returns its own code, here 2. A read reply is stored only if its byte count
// fits the request, four bytes for two registers, and the 7s prove that nothing was stored
// otherwise. Replies of other slaves and damaged ones are passed over and the wait goes on, so a
// good reply behind them still counts.
TEST_F(SerialMaster, RepliesAreStoredOrReturnedByTheirKind) {
  const struct {
    const char* what;
    std::string answer;
    int16_t result;
    int16_t ai0, ai1;
  } cases[] = {
      {"read", withCrc(bytes({1, 4, 4, 0x12, 0x34, 0x80, 0})), 0, 0x1234, -32768},
      {"exception", withCrc(bytes({1, 0x84, 2})), 2, 7, 7},
      {"foreign slave first", withCrc(bytes({2, 4, 4, 9, 9, 9, 9})) + withCrc(bytes({1, 4, 4, 0, 1, 0, 2})), 0, 1, 2},
      {"byte count 0", withCrc(bytes({1, 4, 0})), kMasterBadReply, 7, 7},
      {"byte count of one register", withCrc(bytes({1, 4, 2, 0, 1})), kMasterBadReply, 7, 7},
      {"damaged", withCrc(bytes({1, 4, 4, 0, 1, 0, 2})).substr(0, 8) + "x", kMasterTimeout, 7, 7},
  };
  for (const auto& c : cases) {
    iMemory_AI[0] = iMemory_AI[1] = 7;
    // Removes bytes that the previous case may have left on the port, which would otherwise be
    // taken for the start of this answer.
    ClearCom(kPort);
    EXPECT_EQ(readTwoInputs(c.answer), c.result) << c.what;
    EXPECT_EQ(iMemory_AI[0], c.ai0) << c.what;
    EXPECT_EQ(iMemory_AI[1], c.ai1) << c.what;
    // Every one of these outcomes, errors included, ends the request and frees the port for the
    // next send.
    EXPECT_EQ(giModbusRTU_Master_Busy[kPort], 0) << c.what;
  }
}

TEST_F(SerialMaster, BlockingTimeOutEndsAfterItsTime) {
  // The clock is read before the send, so the 20 ms of slack has to cover sending the request as
  // well.
  vb::Time before = board.now();
  EXPECT_EQ(readTwoInputs(""), kMasterTimeout);
  EXPECT_GE(board.now() - before, 500 * vb::kMs);
  EXPECT_LT(board.now() - before, 520 * vb::kMs);
}

// A port carries one request at a time. A receive has to name the request exactly as it was sent:
// asking for 3 registers instead of 2 is refused and leaves the pending one as it was.
TEST_F(SerialMaster, PendingRequestRules) {
  EXPECT_EQ(ModbusRTU_Master_Receive(kPort, 1, 4, 0, 0, 2, 500, 0), kMasterIdle);
  EXPECT_EQ(ModbusRTU_Master_Send(kPort, 1, 4, 0, 0, 2), 0);
  EXPECT_EQ(ModbusRTU_Master_Send(kPort, 1, 4, 0, 0, 2), kMasterBusy);
  EXPECT_EQ(ModbusRTU_Master_Receive(kPort, 1, 4, 0, 0, 3, 500, 0), kMasterOtherRequest);
  EXPECT_EQ(ModbusRTU_Master_Receive(kPort, 1, 4, 0, 0, 2, 500, 0), kMasterPending) << "nothing arrived yet";
  // A complete reply from another slave is dropped; the request stays.
  wire.feed(withCrc(bytes({9, 4, 4, 0, 0, 0, 0})));
  board.run_until(board.now() + 2 * vb::kMs);
  EXPECT_EQ(ModbusRTU_Master_Receive(kPort, 1, 4, 0, 0, 2, 500, 0), kMasterPending);
  EXPECT_EQ(giModbusRTU_Master_Busy[kPort], 1);
  // Polling finds that the time has run out only on its next call. That call reports the timeout
  // and ends the request, so the one after it finds the port idle.
  board.run_until(board.now() + 600 * vb::kMs);
  EXPECT_EQ(ModbusRTU_Master_Receive(kPort, 1, 4, 0, 0, 2, 500, 0), kMasterTimeout);
  EXPECT_EQ(ModbusRTU_Master_Receive(kPort, 1, 4, 0, 0, 2, 500, 0), kMasterIdle);
}

TEST_F(SerialMaster, PollingCollectsAReplyThatIsStreamingIn) {
  // The combined call sends when nothing is pending and otherwise goes on with the pending
  // request, so a caller polls by repeating the same arguments.
  EXPECT_EQ(ModbusRTU_Master(kPort, 1, 3, 10, 0, 20, 450, 0), kMasterPending);
  sent();
  std::string reply = bytes({1, 3, 40});
  for (int i = 0; i < 20; ++i) reply += bytes({0, i});
  wire.feed(withCrc(reply));
  board.run_until(board.now() + vb::kMs);  // a part is in, the rest is on its way
  ASSERT_TRUE(IsCom(kPort));
  // Once the reply has begun to arrive, this call waits for its end even though wait is 0. The 20
  // registers make 40 data bytes, and they land from local index 10 on.
  EXPECT_EQ(ModbusRTU_Master(kPort, 1, 3, 10, 0, 20, 450, 0), 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(iMemory_AO[10 + i], i) << i;
}

TEST_F(SerialMaster, AsciiRepliesAndTheBoundedBuffer) {
  EXPECT_EQ(ModbusASCII_Master_Send(kPort, 1, 3, 0, 0, 2), 0);
  sent();
  wire.feed(asciiFrame(bytes({1, 3, 4, 0xAB, 0xCD, 0, 5})));
  EXPECT_EQ(ModbusASCII_Master_Receive(kPort, 1, 3, 0, 0, 2, 500, 1), 0);
  EXPECT_EQ(static_cast<uint16_t>(iMemory_AO[0]), 0xABCD);
  EXPECT_EQ(iMemory_AO[1], 5);

  EXPECT_EQ(ModbusASCII_Master(kPort, 1, 3, 0, 0, 2, 0, 1), kMasterTimeout) << "no time at all";
  EXPECT_EQ(ModbusASCII_Master_Send(kPort, 1, 3, 0, 0, 2), 0);
  sent();
  wire.feed(asciiFrame(bytes({1, 0x83, 2})));
  EXPECT_EQ(ModbusASCII_Master_Receive(kPort, 1, 3, 0, 0, 2, 500, 1), 2);

  // A line that never ends fills at most 501 characters of the slots.
  uint8_t* flat = &mtModbusPort[kPort].cCommandBuffer[0][0];
  std::memset(flat, 0xEE, kCommandBuffers * kCommandBufferSize);
  EXPECT_EQ(ModbusASCII_Master_Send(kPort, 1, 3, 0, 0, 2), 0);
  sent();
  wire.feed(std::string(900, 'A'));
  EXPECT_EQ(ModbusASCII_Master_Receive(kPort, 1, 3, 0, 0, 2, 500, 1), kMasterTimeout);
  // The check starts at 502, one byte behind the 501 characters, which leaves index 501 unchecked.
  for (int i = 502; i < kCommandBuffers * kCommandBufferSize; ++i) ASSERT_EQ(flat[i], 0xEE) << i;
}

}  // namespace
