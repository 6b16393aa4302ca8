// The Modbus/TCP master against slave stand-ins on host sockets that answer,
// stay silent, hang up, send their reply in parts or send an exception, on
// the board's virtual clock.
#include "forwarding_fixture.h"
#include "platform/kit/kit_api.h"
#include "server/socktab.h"
#include "slave_stub.h"

namespace {

using fake::bytes;

// Milliseconds of board time: the connect limit and the reconnect interval go to ModbusTCP_Init,
// the response limit goes with each request.
constexpr uint32_t kConnectMs = 1500, kReconnectMs = 8000, kResponseMs = 4000;

struct TcpMaster : ForwardingBase {
  SlaveStub slave;

  void SetUp() override {
    ForwardingBase::SetUp();
    ASSERT_EQ(kit::Ninit(), 0);
    init();
    // The connection table and the counters are globals that outlive a test, so every index is
    // closed first and the counters are zeroed after that.
    for (int16_t i = 0; i < kTcpMasterConnections; ++i) ModbusTCP_Close(i);
    iMT_Connected = 0;
    SocketConnected = 0;
    ASSERT_TRUE(slave.listen());
  }

  void TearDown() override {
    for (int16_t i = 0; i < kTcpMasterConnections; ++i) ModbusTCP_Close(i);
    slave.close();
    kit::Nterm();
    ForwardingBase::TearDown();
  }

  void initSlave(int port) {
    // A first init of an index gives -1. An index that is already initialised gives 0 and keeps
    // its old settings, so a test that wants a new connection has to call ModbusTCP_Close first.
    ASSERT_EQ(ModbusTCP_Init(0, "127.0.0.1", static_cast<uint16_t>(port), kConnectMs, kReconnectMs), -1);
  }

  // The same call starts the request and polls for its reply: repeated with equal arguments it
  // gives 2 while the reply is incomplete and 0 once the inputs are stored.
  int16_t readInputs() { return ModbusTCP_Master2Slave(0, 1, 2, 0, 0, 5, kResponseMs); }

  // Connected, and the discrete-input request of readInputs() sent.
  void sendRead() {
    initSlave(slave.port);
    ASSERT_EQ(readInputs(), kMasterPending);
    ASSERT_TRUE(slave.accept());
    // Transaction id 1, 2, protocol 0, length 6, then unit 1, function 2, start address 0 and
    // count 5.
    ASSERT_EQ(slave.take(), bytes({1, 2, 0, 0, 0, 6, 1, 2, 0, 0, 0, 5}));
  }

  void after(vb::Time t) { board.run_until(board.now() + t); }
};

TEST_F(TcpMaster, FirstCallConnectsAndSendsAndReplyPartsAreAssembled) {
  int16_t connected = SocketConnected;
  sendRead();
  EXPECT_EQ(iMT_Connected, 1);
  EXPECT_EQ(SocketConnected, connected + 1) << "a master connection counts among the module's";
  EXPECT_EQ(readInputs(), 2) << "nothing yet";
  // Length 4 covers the unit, the function, the byte count and one data byte. 0x15 is binary
  // 10101, lowest bit first, which gives the inputs 1, 0, 1, 0, 1.
  std::string reply = bytes({1, 2, 0, 0, 0, 4, 1, 2, 1, 0x15});
  // The cuts fall after 3 bytes, inside the header, and after 8 bytes, just before the byte count,
  // so neither poll can see a whole reply.
  slave.send(reply.substr(0, 3));
  EXPECT_EQ(readInputs(), 2);
  slave.send(reply.substr(3, 5));
  EXPECT_EQ(readInputs(), 2);
  slave.send(reply.substr(8));
  EXPECT_EQ(readInputs(), 0);
  const uint8_t expected[] = {1, 0, 1, 0, 1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(iMemory_DI[i], expected[i]) << i;
  EXPECT_EQ(iMT_ActionStatus[0], 0);
  // The connection stays open for the next transaction.
  iMemory_AO[0] = 0x0A0B;
  EXPECT_EQ(ModbusTCP_Master2Slave(0, 1, 6, 0, 3, 1, kResponseMs), kMasterPending);
  EXPECT_EQ(slave.take(), bytes({1, 2, 0, 0, 0, 6, 1, 6, 0, 3, 0x0A, 0x0B}));
}

TEST_F(TcpMaster, ExceptionEndsTheTransactionWithItsCode) {
  sendRead();
  // 0x82 is function 2 with the exception bit 0x80 set, and the code after it becomes the result.
  // Code 2 equals the waiting result, so only the action status tells the two apart.
  slave.send(bytes({1, 2, 0, 0, 0, 3, 1, 0x82, 2}));
  EXPECT_EQ(readInputs(), 2);
  EXPECT_EQ(iMT_ActionStatus[0], 0) << "an exception, not a wait";
  EXPECT_EQ(ModbusTCP_Master2Slave(0, 1, 2, 0, 0, 5, kResponseMs), kMasterPending) << "the next request goes out";
}

TEST_F(TcpMaster, RepliesThatDoNotFitTheRequestStoreNothing) {
  // Each reply breaks one rule. The data bits of 0x1F would set all five inputs, so a reply stored
  // by mistake shows up in iMemory_DI.
  const struct {
    const char* what;
    std::string reply;
  } cases[] = {
      {"transaction id", bytes({9, 9, 0, 0, 0, 4, 1, 2, 1, 0x1F})},
      {"unit id", bytes({1, 2, 0, 0, 0, 4, 7, 2, 1, 0x1F})},
      {"function code", bytes({1, 2, 0, 0, 0, 4, 1, 1, 1, 0x1F})},
      {"byte count", bytes({1, 2, 0, 0, 0, 5, 1, 2, 2, 0x1F, 0})},
      {"byte count 0", bytes({1, 2, 0, 0, 0, 3, 1, 2, 0})},
      {"exception code 0", bytes({1, 2, 0, 0, 0, 3, 1, 0x82, 0})},
      {"length beyond the buffer", bytes({1, 2, 0, 0, 0x01, 0x40, 1, 2, 1, 0x1F})},
  };
  for (const auto& c : cases) {
    ModbusTCP_Close(0);
    slave.hang_up();
    std::memset(iMemory_DI, 0, sizeof iMemory_DI);
    sendRead();
    slave.send(c.reply);
    EXPECT_EQ(readInputs(), -5) << c.what;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(iMemory_DI[i], 0) << c.what;
    EXPECT_EQ(iMT_Socket_Ready[0], -1) << c.what;
    EXPECT_EQ(iMT_Connected, 0) << c.what;
    EXPECT_EQ(SocketConnected, 0) << c.what;
  }
}

TEST_F(TcpMaster, SlaveThatHangsUpGivesAReceiveError) {
  // The slave hangs up once before any reply byte and once after 8 of the 10 bytes.
  for (bool partial : {false, true}) {
    ModbusTCP_Close(0);
    slave.hang_up();
    sendRead();
    if (partial) {
      slave.send(bytes({1, 2, 0, 0, 0, 4, 1, 2}));
      EXPECT_EQ(readInputs(), 2);
    }
    slave.hang_up();
    // Five milliseconds is far below the response limit, so the error that follows comes from the
    // closed connection and not from a timeout, which would be -4.
    after(5 * vb::kMs);
    EXPECT_EQ(readInputs(), -5) << partial;
    EXPECT_EQ(iMemory_DI[0], 0) << partial;
    EXPECT_EQ(iMT_Connected, 0);
    EXPECT_EQ(SocketConnected, 0);
  }
}

TEST_F(TcpMaster, SilentSlaveTimesOutAndIsReconnectedAfterTheInterval) {
  sendRead();
  vb::Time sent = board.now();
  int16_t r;
  while ((r = readInputs()) == 2) after(100 * vb::kMs);
  EXPECT_EQ(r, -4);
  EXPECT_GE(board.now() - sent, kResponseMs * vb::kMs);
  // Polling goes in steps of 100 ms, so the timeout is noticed a little after 4000 ms; the bound
  // leaves two steps.
  EXPECT_LT(board.now() - sent, (kResponseMs + 200) * vb::kMs);
  EXPECT_EQ(iMT_Socket_Ready[0], -1);
  EXPECT_EQ(iMT_Connected, 0);
  EXPECT_EQ(SocketConnected, 0);
  vb::Time lost = board.now();
  while ((r = readInputs()) == -2) after(100 * vb::kMs);
  EXPECT_EQ(r, kMasterPending);
  EXPECT_GE(board.now() - lost, kReconnectMs * vb::kMs);
}

TEST_F(TcpMaster, UnreachableSlaveIsRetriedAtTheInterval) {
  int port = slave.port;
  // With the listener closed, nothing answers on the port and the connect fails at the first call.
  // Calls then give -2 until the interval is over, and the next attempt fails with -1 again.
  slave.close();
  initSlave(port);
  EXPECT_EQ(readInputs(), -1);
  vb::Time failed = board.now();
  int16_t r;
  while ((r = readInputs()) == -2) after(100 * vb::kMs);
  EXPECT_EQ(r, -1);
  EXPECT_GE(board.now() - failed, kReconnectMs * vb::kMs);
  EXPECT_EQ(iMT_Connected, 0);
  EXPECT_EQ(SocketConnected, 0);
}

TEST_F(TcpMaster, CallsOutsideTheRules) {
  EXPECT_EQ(readInputs(), -6) << "not initialised";
  EXPECT_EQ(ModbusTCP_Init(0, "127.0.0.1.2.3.4.5.6", 502, kConnectMs, kReconnectMs), -1);
  // The init gives -1 on success too, so the refusal shows only in iMT_Connect.
  EXPECT_EQ(iMT_Connect[0], 0) << "an address text too long is refused";
  sendRead();
  // A count of 6 instead of 5 makes it a different request. It is turned away and the pending one
  // stays open.
  EXPECT_EQ(ModbusTCP_Master2Slave(0, 1, 2, 0, 0, 6, kResponseMs), kMasterOtherRequest);
  EXPECT_EQ(iMT_ActionStatus[0], 1);
  EXPECT_EQ(ModbusTCP_Init(0, "10.0.0.1", 1, 1, 1), 0) << "an initialised index is kept";
  EXPECT_EQ(iMT_TCP_Port[0], slave.port);
}

}  // namespace
