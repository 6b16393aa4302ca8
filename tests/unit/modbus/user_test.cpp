/*
 * Exercises the user hooks: the init that binds the memory tables, the loop that serves the COM
 * ports, the step machines, the conversion to registers and the replies to user commands. The
 * hooks work on global state, so the loop tests call fake::reset() with a port count and then
 * UserInit() before they run a pass.
 */
#include "fixture.h"

namespace {

using UserHooks = GatewayFixture;

TEST_F(UserHooks, InitBindsTheTablesAndClosesTheBridgePort) {
  Port9999 = 9999;
  EXPECT_EQ(UserInit(), 255);  // no board: every calibration value on its default
  EXPECT_EQ(Port9999, 0);
  EXPECT_EQ(iMemory_MB_AO, iMemory_AO);
  EXPECT_EQ(iMemory_MB_DI, iMemory_DI);
  EXPECT_EQ(gMemory_Size_DO, kUserTableSize);
}

TEST_F(UserHooks, LoopServesOnePortPerPassInTurn) {
  fake::reset(3);
  UserInit();
  iScanCOMPort = 1;
  for (int pass = 0; pass < 7; ++pass) {
    // Seven passes over three ports see 1, 2, 3, 1, 2, 3, 1, which takes in two wraps.
    EXPECT_EQ(iScanCOMPort, pass % 3 + 1);
    UserLoopFun();
  }
  fake::reset(1);
  UserInit();
  UserLoopFun();
  EXPECT_EQ(iScanCOMPort, 1);
}

// A port in gateway mode that the server never opened gets no service: its
// stored request stays unsent.
TEST_F(UserHooks, LoopSkipsPortsTheServerDidNotOpen) {
  ModbusPortInfo& p1 = mtModbusPort[1];
  // Both halves store the same request, so the number of opened ports alone decides whether it is
  // sent.
  auto storeRequest = [&] {
    p1.iMode = COM_ModbusRTU_Gateway;
    p1.iIndex = 0;
    p1.iStatus[0] = 1;  // stored, waiting to be sent
    p1.iLength[0] = 6;
    fake::state.serial = true;
  };
  fake::reset(0);
  UserInit();
  ASSERT_EQ(iTotalCOMPort, 0);
  storeRequest();
  for (int pass = 0; pass < 3; ++pass) UserLoopFun();
  EXPECT_EQ(fake::state.port[1], "");
  EXPECT_EQ(p1.iStatus[0], 1);
  fake::reset(1);
  UserInit();
  storeRequest();
  UserLoopFun();
  EXPECT_EQ(fake::state.port[1].size(), 6u);  // the frame went out
}

TEST_F(UserHooks, StateMachinesStepAndRecover) {
  EXPECT_EQ(ScanUserProcess(0), 1);
  EXPECT_EQ(iMemory_AI[16], 0x5A1E);
  EXPECT_EQ(ScanUserProcess(1), 0);
  EXPECT_EQ(iMemory_DI[17], 1);
  EXPECT_EQ(ScanUserProcess(2), 0);
  // Steps 0 to 5 form a ring, 5 leading back to 0; a step outside it restarts at 0.
  for (int step = 0; step < 6; ++step) EXPECT_EQ(ScanIoboard(static_cast<int16_t>(step)), (step + 1) % 6);
  EXPECT_EQ(ScanIoboard(6), 0);
  EXPECT_EQ(ScanIoboard(-1), 0);
}

TEST_F(UserHooks, RegisterValuesSaturate) {
  // Fractions are cut toward zero, so -1.9 gives -1, and values outside the 16-bit range stop at
  // its ends.
  const std::pair<float, int16_t> cases[] = {{0.0f, 0},         {1.9f, 1},           {-1.9f, -1},   {32767.0f, 32767},
                                             {40000.0f, 32767}, {-40000.0f, -32768}, {1e30f, 32767}};
  for (auto [value, reg] : cases) EXPECT_EQ(ScaledToRegister(value), reg) << value;
}

TEST_F(UserHooks, CommandEchoIsBoundedByTheReplyBuffer) {
  // The 16 spare bytes stay 'x' unless the echo writes past the reply size. The 1500 characters
  // are cut to leave room for the terminating zero.
  char reply[kUserCmdReplySize + 16];
  std::memset(reply, 'x', sizeof reply);
  std::string text(1500, 'a');
  EXPECT_EQ(UserCmd(text.data(), reply), 1);
  EXPECT_EQ(std::strlen(reply), static_cast<size_t>(kUserCmdReplySize - 1));
  EXPECT_EQ(reply[kUserCmdReplySize], 'x');
  char hello[] = "hello";
  UserCmd(hello, reply);
  EXPECT_STREQ(reply, "hello");
}

TEST_F(UserHooks, BinaryCommandAndUserPortReplies) {
  char data[] = "\x01\x02\x03";
  CmdPacket p{static_cast<int16_t>(peer.socket), 3, data};
  TalmUserBinaryCmd(&p);
  EXPECT_EQ(peer.drain(), "User-defined command(23)");
  TalmCmdUser(&p);
  EXPECT_EQ(peer.drain(), std::string(data, 3));
}

}  // namespace
