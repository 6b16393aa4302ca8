// The server's socket table, command port and printing against the kit on
// loopback sockets, with the kit's fault injection for the failure paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "host_client.h"
#include "manage/telnet.h"
#include "modbus/master.h"
#include "modbus/modbus.h"
#include "platform/board.h"
#include "platform/cpu.h"
#include "platform/devices/dma.h"
#include "platform/devices/serial_channel.h"
#include "platform/host/config.h"
#include "platform/kit/kit.h"
#include "platform/rom_board.h"
#include "server/comport.h"
#include "server/port10k.h"
#include "server/socktab.h"
#include "server/talm.h"
#include "server/talmtimer.h"
#include "server/tcpprint.h"
#include "settings/eepsettings.h"
#include "tests/unit/modbus/slave_stub.h"
#include "tests/unit/test_ports.h"
#include "user/user.h"

namespace {

void ResetServerGlobals() {
  port_no = 0;
  OpMode = 1;
  MaxSocket = 32;
  Port10000 = 10000;
  Port502 = 502;
  Port9999 = 0;
  PortUser = PortHttp = PortTelnet = 0;
  bForTheSameClientIP = 0;
  bSupportUdp = 2;
  bTalmEnableWDT = 0;
  QuitTalmer = ResetTalmr = TalmError = 0;
  EchoMode = 0;
  EndChar = 0;
  SetEndStr();
  MaxPort10KCmdNumber = 30;
  TcpPrintCount = 0;
  TcpPrintSocket = -1;
  SocketConnected = 0;
  ClientIP = 0;
  bAcceptBroadcast = 0;
  bUseDhcp = 0;
  ulSocketTimeout = 86400000;
  for (auto& st : sst) st = SocketState{};
  for (auto& t : SocketType) t = 0;
  // Buffers of an earlier test lived in an earlier board's heap.
  for (auto& ring : CmdFromClient) ring = nullptr;
  for (auto& buf : ResponseFromComport) buf = nullptr;
}

struct ServerFixture : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  // COM1's channel, so that the debug printer's transmitter drains.
  vb::Dma dma0{board, 0}, dma1{board, 1};
  vb::SerialChannel com1{board, 0, dma0, dma1};
  vb::HostConfig saved = vb::host_config();
  std::vector<int> fds;

  void SetUp() override {
    rom.power_up();
    vb::host_config() = vb::HostConfig{};
    vb::host_config().port_offset = testports::ModuleOffset();
    ASSERT_GE(vb::host_config().port_offset, 0) << "no free port offset";
    kit::test::clear_faults();
    ResetServerGlobals();
    SetInitialValue();
    TalmInitComPort();
  }
  void TearDown() override {
    for (int fd : fds) hostnet::Close(fd);
    killsockets();
    Nterm();
    kit::test::clear_faults();
    vb::host_config() = saved;
  }

  void Start() {
    ASSERT_EQ(InitTcpPortAndBuffer(port_no), 0);
    ASSERT_EQ(StartNetwork(), 0);
  }

  // The start from the restart point, which a fresh EEPROM jumps back to
  // once per identity value it fills with its default.
  static int StartNetwork() {
    setjmp(jumper);
    return TalmStartNetwork();
  }

  int Client(int port, const char* from = "127.0.0.1") {
    int fd = hostnet::Connect(port + vb::host_config().port_offset, from);
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    return fd;
  }

  template <class Pred>
  bool Pump(Pred done, int passes = 5000) {
    for (int i = 0; i < passes; ++i) {
      if (done()) return true;
      TalmMainLoopPass();
    }
    return done();
  }

  // Connects a client and runs the loop until the server accepted it.
  int Connect(int port, const char* from = "127.0.0.1") {
    int before = SocketConnected;
    int fd = Client(port, from);
    Pump([&] { return SocketConnected > before; });
    return fd;
  }

  // What the client received once the loop went quiet.
  std::string Received(int fd, size_t want) {
    std::string out;
    Pump([&] {
      out += hostnet::TakeWaiting(fd, nullptr);
      return out.size() >= want;
    });
    return out;
  }

  bool ClosedByServer(int fd) {
    return Pump([&] {
      bool closed = false;
      hostnet::TakeWaiting(fd, &closed);
      return closed;
    });
  }

  // The highest-numbered client connection other than `except` (a closed
  // UDP socket can hand a lower number to the next connection).
  int NewestClientSocket(int except = -1) {
    for (int s = 31; s >= 0; --s)
      if (SocketType[s] == 2 && s != except) return s;
    return -1;
  }
};

TEST_F(ServerFixture, PortTableOrderAndListeners) {
  Port9999 = 9999;
  PortHttp = 80;
  PortTelnet = 23;
  ASSERT_EQ(InitTcpPortAndBuffer(port_no), 0);
  ASSERT_EQ(MasterSocketNo, 7);
  std::vector<int> ports(TcpPort, TcpPort + MasterSocketNo);
  EXPECT_EQ(ports, (std::vector<int>{10000, 10001, 10002, 9999, 502, 80, 23}));
  EXPECT_EQ(CmdFromClient[6], nullptr);
  EXPECT_NE(CmdFromClient[7], nullptr);
}

TEST_F(ServerFixture, OutOfMemoryFreesEverythingAndSetsTheCode) {
  uint32_t before = farcoreleft();
  std::vector<void*> hog;
  while (void* p = farmalloc(kSocketRingSize)) hog.push_back(p);
  for (int i = 0; i < 10; ++i) {  // room for 10 of the 25 rings
    farfree(hog.back());
    hog.pop_back();
  }
  uint32_t left = farcoreleft();
  EXPECT_EQ(InitTcpPortAndBuffer(port_no), 1);
  EXPECT_EQ(TalmError, 1001);
  EXPECT_EQ(farcoreleft(), left);
  for (void* p : hog) farfree(p);
  EXPECT_EQ(farcoreleft(), before);
}

struct StartFault {
  kit::test::Call call;
  int nth;
  int expected;
};

TEST_F(ServerFixture, StartFailuresStopTheKit) {
  const StartFault cases[] = {
      {kit::test::Call::Ninit, 1, -1},
      {kit::test::Call::Socket, 1, -3},
      {kit::test::Call::Bind, 3, -4},
      {kit::test::Call::Listen, 2, -5},
  };
  ASSERT_EQ(InitTcpPortAndBuffer(port_no), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    kit::test::clear_faults();
    kit::test::fail(c.call, c.nth, kit::NE_NOBUF);
    EXPECT_EQ(TalmStartTcpip(), c.expected);
    for (int s = 0; s < 32; ++s) EXPECT_EQ(kit::test::host_fd(s), -1) << s;
  }
  EXPECT_EQ(SocketType[1], 1);  // a failed listen still marks its socket
  EXPECT_EQ(TcpPortIdx[1], 1);
}

TEST_F(ServerFixture, TakenPortFailsTheStartWithBindError) {
  ASSERT_EQ(InitTcpPortAndBuffer(port_no), 0);
  int blocker = hostnet::Occupy(10001 + vb::host_config().port_offset);
  ASSERT_GE(blocker, 0);
  fds.push_back(blocker);
  EXPECT_EQ(TalmStartTcpip(), -4);
}

struct SendFault {
  int error;
  bool stays_open;
};

TEST_F(ServerFixture, SendErrorPolicy) {
  Start();
  const SendFault cases[] = {{kit::NE_NOBUF, true}, {kit::NE_TIMEDOUT, true}, {kit::NE_BADSOCK, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Connect(10000);
    int s = NewestClientSocket();
    ASSERT_GE(s, 0);
    int connected = SocketConnected;
    kit::test::fail(kit::test::Call::Send, 1, c.error);
    EXPECT_EQ(TalmSendSocket(s, "x", 1), c.error);
    EXPECT_EQ(sst[s].flag == 1, c.stays_open);
    EXPECT_EQ(SocketConnected, c.stays_open ? connected : connected - 1);
  }
}

struct Framing {
  int echo;
  int end;
  const char* sent;
  const char* reply;
};

TEST_F(ServerFixture, CommandFramingAndSplitting) {
  std::string thirty_one, thirty_echoed, thirty_and_tail;
  for (int i = 0; i < 31; ++i) {
    std::string line = "30#" + std::to_string(i);
    thirty_one += line + "\r\n";
    if (i < 30) {
      thirty_echoed += line;
      thirty_and_tail += line + "\n";
    }
  }
  thirty_and_tail += "30#tail";
  std::string all_echoed = thirty_echoed + "30#tail";
  const Framing cases[] = {
      {0, 0, "38\r\n", "Not defined command"},
      {1, 1, "38\r\n", "Not defined command\r\n"},
      {0, 2, "0\r", "Not defined command\n\r"},
      {1, 1, "2:abc\r\n", "2:abc"},  // digits by value: "2:" is command 30
      {1, 1, "30abc\r\n", "30abc"},
      {1, 1, "30ab\rc\r\n", "30abNot defined command\r\n"},
      {0, 0, "30a\r\n\n\r30b\n30c", "30a30b30c"},
      {1, 1, "23ab\r\ncd\r\nef", "User-defined command(23)"},  // one binary command, not three lines
      {0, 0, thirty_one.c_str(), thirty_echoed.c_str()},
      {0, 0, thirty_and_tail.c_str(), all_echoed.c_str()},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    EchoMode = int16_t(c.echo);
    EndChar = uint8_t(c.end);
    SetEndStr();
    int fd = Connect(10000);
    std::string sent = c.sent;
    ASSERT_TRUE(hostnet::SendAll(fd, sent));
    std::string want = c.reply;
    EXPECT_EQ(Received(fd, want.size() + 1), want);  // and nothing more
  }
}

TEST_F(ServerFixture, QuitAnswersThenEndsTheLoop) {
  Start();
  EchoMode = 1;
  EndChar = 1;
  SetEndStr();
  int fd = Connect(10000);
  hostnet::SendAll(fd, "00quit\r\n");
  EXPECT_EQ(Received(fd, 6), "00OK\r\n");
  EXPECT_EQ(QuitTalmer, 1);
}

TEST_F(ServerFixture, PrintBufferChunksAndSwitchesTargets) {
  Start();
  int fd5 = Connect(10000);
  int s5 = NewestClientSocket();
  int fd6 = Connect(10000);
  int s6 = NewestClientSocket(s5);
  std::string big(1461, 'p');
  TcpPuts(s5, 0, big.c_str());
  EXPECT_EQ(TcpPrintCount, 1);
  EXPECT_EQ(Received(fd5, 1460).size(), 1460u);
  TcpPuts(s5, 0, "ab");
  TcpPrint(s6, 0, "%d", 7);
  EXPECT_EQ(Received(fd5, 3), "pab");
  EXPECT_EQ(TcpFlush(), 1);
  EXPECT_EQ(Received(fd6, 1), "7");
  EXPECT_EQ(TcpFlush(), 0);
}

// The standard conversions as the standard formatter writes them, and "%Fp":
// a far pointer as segment:offset (normalised), four hexadecimal digits each.
TEST_F(ServerFixture, PrintFormatsFarPointersAndTheStandardConversions) {
  Start();
  int fd = Connect(10000);
  int s = NewestClientSocket();
  struct Case {
    std::string expect;
    std::function<int()> print;
  };
  void* data = MK_FP(0x8002, 0x0000);
  void* behind = MK_FP(0x8008, 0x0004);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  const Case cases[] = {
      {"8002:0000-8008:0004", [&] { return TcpPrint(s, 1, "%Fp-%Fp", data, behind); }},
      {"[8008:0004  ][  8008:0004]", [&] { return TcpPrint(s, 1, "[%-11Fp][%11Fp]", behind, behind); }},
      {"( 3)a    7 -12 ff FF 0x1f 1.50 2.5e+00 2.5 4000000000 x % 9:8002:0000",
       [&] {
         return TcpPrint(s, 1, "(%2d)%-4s%2d %d %x %X %#x %.2f %.1e %g %lu %c %% %*d:%Fp", 3, "a", 7, -12, 255, 255, 31,
                         1.5, 2.5, 2.5, 4000000000ul, 'x', 1, 9, data);
       }},
      {"1.000000 q", [&] { return TcpPrint(s, 1, "%F q", 1.0); }},  // %F is a double unless a p follows
  };
#pragma GCC diagnostic pop
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    EXPECT_EQ(c.print(), int(c.expect.size()));
    EXPECT_EQ(Received(fd, c.expect.size()), c.expect);
  }
}

TEST_F(ServerFixture, RefusedChunkIsRetried) {
  Start();
  int fd = Connect(10000);
  int s = NewestClientSocket();
  kit::test::fail(kit::test::Call::Send, 1, kit::NE_NOBUF);
  TcpPuts(s, 1, "hi");
  EXPECT_EQ(Received(fd, 2), "hi");
}

TEST_F(ServerFixture, SameClientLockAndBroadcastRule) {
  bForTheSameClientIP = 1;
  Start();
  int a1 = Connect(10000, "127.0.0.1");
  EXPECT_EQ(ClientIP, kit::htonl(0x7F000001));
  EXPECT_EQ(bAcceptBroadcast, 0);
  int b = Client(10000, "127.0.0.2");
  EXPECT_TRUE(ClosedByServer(b));
  int a2 = Client(10000, "127.0.0.1");  // one connection per port
  EXPECT_TRUE(ClosedByServer(a2));
  int a3 = Connect(10001, "127.0.0.1");
  EXPECT_EQ(SocketConnected, 2);
  hostnet::Close(a1);
  hostnet::Close(a3);
  std::erase_if(fds, [&](int fd) { return fd == a1 || fd == a3; });
  ASSERT_TRUE(Pump([] { return SocketConnected == 0; }));
  EXPECT_EQ(ClientIP, 0u);
  EXPECT_EQ(bAcceptBroadcast, 1);
  Connect(10000, "127.0.0.2");
  EXPECT_EQ(SocketConnected, 1);
}

TEST_F(ServerFixture, RestartClearsConnectionsAndLockState) {
  bForTheSameClientIP = 1;
  Start();
  int a = Connect(10000, "127.0.0.1");
  ASSERT_EQ(SocketConnected, 1);
  ResetSocketTable();
  ASSERT_EQ(StartNetwork(), 0);
  EXPECT_EQ(SocketConnected, 0);
  EXPECT_EQ(ClientIP, 0u);
  EXPECT_TRUE(ClosedByServer(a));
  Connect(10000, "127.0.0.2");
  EXPECT_EQ(SocketConnected, 1);
  EXPECT_EQ(TcpPortConnected[0], 1);
}

// The Telnet "restart" returns from its pass; the restart closes every
// connection as the peers closing them would, so that the counters, the
// same-client lock and the UDP service start again from zero.
TEST_F(ServerFixture, TelnetRestartClosesEveryConnectionFirst) {
  bForTheSameClientIP = 1;
  PortTelnet = 23;
  TelnetCmdPacket.socket = -1;
  Start();
  int data = Connect(10001, "127.0.0.1");
  int console = Connect(23, "127.0.0.1");
  EXPECT_EQ(Received(console, 3), "\xFF\xFB\x01");
  ASSERT_TRUE(hostnet::SendAll(console, "/restart\r"));
  std::string reply = Received(console, 60);
  EXPECT_NE(reply.find("Next time please use the new IP setting to connect.\r\n"), std::string::npos);
  ASSERT_TRUE(Pump([] { return RestartTalmer != 0; }));
  EXPECT_TRUE(ClosedByServer(console));
  EXPECT_EQ(TelnetCmdPacket.socket, -1);
  TalmRestartNetwork();
  EXPECT_EQ(RestartTalmer, 0);
  EXPECT_EQ(SocketConnected, 0);
  EXPECT_EQ(ClientIP, 0u);
  for (int k = 0; k < MasterSocketNo; ++k) EXPECT_EQ(TcpPortConnected[k], 0) << k;
  ASSERT_EQ(StartNetwork(), 0);
  EXPECT_TRUE(ClosedByServer(data));
  Connect(10001, "127.0.0.2");  // another client: the lock starts afresh
  EXPECT_EQ(SocketConnected, 1);
}

TEST_F(ServerFixture, DisconnectOfUnusedSocketChangesNoCounter) {
  Start();
  Connect(10000);
  int s = kit::socket(kAfInet, kSockStream, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(RaskDisConnect(s), 0);
  EXPECT_EQ(SocketConnected, 1);
  EXPECT_EQ(TcpPortConnected[0], 1);
  EXPECT_EQ(kit::test::host_fd(s), -1);
}

// A Modbus/TCP master connection across the server's restart point, with a
// slave stand-in on a host socket.
struct MasterAcrossRestart : ServerFixture {
  static constexpr uint32_t kConnectMs = 1500, kReconnectMs = 8000, kResponseMs = 4000;
  SlaveStub slave;

  void SetUp() override {
    ServerFixture::SetUp();
    InitModbus(iMemory_DI, iMemory_DO, iMemory_AI, iMemory_AO, 100, 100, 100, 100);
    for (int16_t i = 0; i < kTcpMasterConnections; ++i) ModbusTCP_Close(i);
    iMT_Connected = 0;
    ASSERT_TRUE(slave.listen());
  }
  void TearDown() override {
    for (int16_t i = 0; i < kTcpMasterConnections; ++i) ModbusTCP_Close(i);
    slave.close();
    ServerFixture::TearDown();
  }

  static int16_t ReadInputs() { return ModbusTCP_Master2Slave(0, 1, 2, 0, 0, 5, kResponseMs); }
  static std::string Request() { return std::string("\x01\x02\x00\x00\x00\x06\x01\x02\x00\x00\x00\x05", 12); }
  void After(uint32_t ms) { board.run_until(board.now() + ms * vb::kMs); }
};

// A master connection counts among the module's connections; the
// same-client lock still goes by the clients alone, and whichever connection
// closes last turns broadcast reception on again.
TEST_F(MasterAcrossRestart, MasterConnectionIsCountedBesideTheClients) {
  bForTheSameClientIP = 1;
  Start();
  ASSERT_EQ(ModbusTCP_Init(0, "127.0.0.1", uint16_t(slave.port), kConnectMs, kReconnectMs), -1);
  ASSERT_EQ(ReadInputs(), kMasterPending);
  ASSERT_TRUE(slave.accept());
  EXPECT_EQ(SocketConnected, 1);
  int a = Connect(10000, "127.0.0.2");
  EXPECT_EQ(ClientIP, kit::htonl(0x7F000002)) << "the first client takes the lock";
  EXPECT_EQ(SocketConnected, 2);
  EXPECT_TRUE(ClosedByServer(Client(10000, "127.0.0.3")));
  hostnet::Close(a);
  std::erase_if(fds, [&](int fd) { return fd == a; });
  ASSERT_TRUE(Pump([] { return SocketConnected == 1; }));
  EXPECT_EQ(bAcceptBroadcast, 0) << "the master's connection is still open";
  slave.hang_up();
  int16_t r;
  ASSERT_TRUE(Pump([&] { return (r = ReadInputs()) != 2; }));
  EXPECT_EQ(r, -5);
  EXPECT_EQ(SocketConnected, 0);
  EXPECT_EQ(ClientIP, 0u);
  EXPECT_EQ(bAcceptBroadcast, 1);
}

struct RestartCase {
  const char* what;
  bool telnet;   // the Telnet "restart"; else the jump back to the restart point
  bool pending;  // a request awaits its reply when the kit restarts
};

TEST_F(MasterAcrossRestart, OldSocketNumberIsNeverUsedAgain) {
  const RestartCase cases[] = {
      {"Telnet restart, connection idle", true, false},
      {"Telnet restart, reply pending", true, true},
      {"jump to the restart point, connection idle", false, false},
      {"jump to the restart point, reply pending", false, true},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModbusTCP_Close(0);
    slave.hang_up();
    ASSERT_EQ(ModbusTCP_Init(0, "127.0.0.1", uint16_t(slave.port), kConnectMs, kReconnectMs), -1);
    ASSERT_EQ(ReadInputs(), kMasterPending);
    ASSERT_TRUE(slave.accept());
    ASSERT_EQ(slave.take(), Request());
    if (!c.pending) {
      slave.send(std::string("\x01\x02\x00\x00\x00\x04\x01\x02\x01\x15", 10));
      ASSERT_EQ(ReadInputs(), kMasterOk);
    }
    int old = iMT_Socket_Ready[0];
    ASSERT_GE(old, 0);

    vb::Time restarted = board.now();
    if (c.telnet) {
      TalmRestartNetwork();
    } else {
      ResetSocketTable();
    }
    ASSERT_EQ(StartNetwork(), 0);
    EXPECT_EQ(iMT_Connected, 0);
    // Server connections until one holds the master's old number.
    int fd = -1;
    for (int n = 0; n < kMaxSocketCount && SocketType[old] != 2; ++n) fd = Connect(10000);
    ASSERT_EQ(SocketType[old], 2);

    After(kResponseMs + 100);  // a pending request is overdue by now
    EXPECT_EQ(ReadInputs(), -2) << "no connection before the reconnect interval";
    std::string got;
    bool closed = false;
    Pump([&] {
      got += hostnet::TakeWaiting(fd, &closed);
      return closed || !got.empty();
    });
    EXPECT_EQ(got, "") << "nothing of the master reaches the server's client";
    EXPECT_FALSE(closed);
    EXPECT_NE(kit::test::host_fd(old), -1) << "the server's connection stays open";

    int16_t r;
    while ((r = ReadInputs()) == -2) After(100);
    EXPECT_EQ(r, kMasterPending);
    EXPECT_GE(board.now() - restarted, kReconnectMs * vb::kMs);
    EXPECT_NE(iMT_Socket_Ready[0], old);
    EXPECT_EQ(iMT_Connected, 1);
    slave.hang_up();
    ASSERT_TRUE(slave.accept());
    EXPECT_EQ(slave.take(), Request());
  }
}

}  // namespace
