#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/board.h"
#include "platform/cpu.h"
#include "platform/host/config.h"
#include "platform/kit/kit_api.h"
#include "platform/rom.h"
#include "platform/rom_board.h"

namespace {

// A kit on an unpaced board; listeners bind to ports the host picks.
struct KitFixture : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  vb::HostConfig saved = vb::host_config();

  void SetUp() override {
    rom.power_up();
    vb::host_config() = vb::HostConfig{};
    kit::test::clear_faults();
    ASSERT_EQ(kit::Ninit(), 0);
  }
  void TearDown() override {
    kit::Nterm();
    kit::test::clear_faults();
    vb::host_config() = saved;
  }

  static kit::sockaddr_in Address(const char* ip, uint16_t port) {
    kit::sockaddr_in a{};
    a.sin_family = 2;
    a.sin_port = kit::htons(port);
    a.sin_addr.s_addr = kit::inet_addr(ip);
    return a;
  }

  // A kit listener on a host-chosen port; returns the socket and the port.
  int Listener(uint16_t* port) {
    int s = kit::socket(2, 1, 0);
    kit::sockaddr_in a = Address("0.0.0.0", 0);
    EXPECT_EQ(kit::bind(s, reinterpret_cast<kit::sockaddr*>(&a), 16), 0);
    EXPECT_EQ(kit::listen(s, 32), 0);
    ::sockaddr_in h{};
    socklen_t l = sizeof h;
    ::getsockname(kit::test::host_fd(s), reinterpret_cast<::sockaddr*>(&h), &l);
    *port = ntohs(h.sin_port);
    return s;
  }

  static int HostClient(uint16_t port, const char* from = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      ::sockaddr_in b{};
      b.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &b.sin_addr);
      ::bind(fd, reinterpret_cast<::sockaddr*>(&b), sizeof b);
    }
    ::sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<::sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  // Runs zero-time-out selects until s is readable (bounded).
  bool WaitReadable(int s) {
    for (int i = 0; i < 20000; ++i) {
      kit::fd_set r{};
      kit::fd_setbit(s, &r);
      timeval zero{0, 0};
      if (kit::selectsocket(32, &r, nullptr, nullptr, &zero) > 0 && kit::fd_isset(s, &r)) return true;
    }
    return false;
  }

  // An accepted connection: {kit socket, host client fd}.
  std::pair<int, int> Connection(const char* from = nullptr) {
    uint16_t port = 0;
    int l = Listener(&port);
    int fd = HostClient(port, from);
    EXPECT_TRUE(WaitReadable(l));
    kit::sockaddr_in peer{};
    int len = 16;
    int s = kit::accept(l, reinterpret_cast<kit::sockaddr*>(&peer), &len);
    EXPECT_GE(s, 0);
    return {s, fd};
  }

  static std::string HostRead(int fd, size_t want) {
    std::string out;
    while (out.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
};

TEST_F(KitFixture, SocketNumbersAreLowestFreeFirstUpTo32) {
  for (int i = 0; i < 32; ++i) ASSERT_EQ(kit::socket(2, 1, 0), i);
  EXPECT_EQ(kit::socket(2, 1, 0), -1);
  EXPECT_EQ(kit::kit_errno, kit::NE_NOBUF);
  EXPECT_EQ(kit::connblo[5].use, 1);
  EXPECT_EQ(kit::closesocket(5), 0);
  EXPECT_EQ(kit::connblo[5].use, 0);
  EXPECT_EQ(kit::socket(2, 2, 0), 5);
  EXPECT_EQ(kit::closesocket(40), -1);
  EXPECT_EQ(kit::kit_errno, kit::NE_BADSOCK);
}

TEST_F(KitFixture, FdSetBitsFollowTheKitLayout) {
  kit::fd_set set{};
  kit::fd_setbit(0, &set);
  kit::fd_setbit(9, &set);
  kit::fd_setbit(31, &set);
  EXPECT_EQ(set.bits[0], 0x01);
  EXPECT_EQ(set.bits[1], 0x02);
  EXPECT_EQ(set.bits[3], 0x80);
  kit::fd_clrbit(9, &set);
  EXPECT_FALSE(kit::fd_isset(9, &set));
  EXPECT_TRUE(kit::fd_isset(31, &set));
}

TEST_F(KitFixture, BindAppliesPortOffsetAndBindAddress) {
  vb::host_config().port_offset = 0;
  uint16_t base = 0;
  int probe = Listener(&base);  // a free port to build on
  kit::closesocket(probe);
  vb::host_config().port_offset = 7;
  int s = kit::socket(2, 1, 0);
  kit::sockaddr_in a = Address("0.0.0.0", uint16_t(base - 7));
  ASSERT_EQ(kit::bind(s, reinterpret_cast<kit::sockaddr*>(&a), 16), 0);
  ::sockaddr_in h{};
  socklen_t l = sizeof h;
  ::getsockname(kit::test::host_fd(s), reinterpret_cast<::sockaddr*>(&h), &l);
  EXPECT_EQ(ntohs(h.sin_port), base);
  EXPECT_EQ(ntohl(h.sin_addr.s_addr), 0x7F000001u);
}

TEST_F(KitFixture, TakenPortFailsBind) {
  uint16_t port = 0;
  Listener(&port);
  int s = kit::socket(2, 1, 0);
  kit::sockaddr_in a = Address("0.0.0.0", port);
  EXPECT_EQ(kit::bind(s, reinterpret_cast<kit::sockaddr*>(&a), 16), -1);
  EXPECT_LT(kit::kit_errno, 0);
}

TEST_F(KitFixture, AcceptGivesPeerAndDataFlowsBothWays) {
  auto [s, fd] = Connection("127.0.0.2");
  ::sockaddr_in h{};
  socklen_t l = sizeof h;
  ::getsockname(fd, reinterpret_cast<::sockaddr*>(&h), &l);
  EXPECT_EQ(ntohl(h.sin_addr.s_addr), 0x7F000002u);
  ASSERT_EQ(::send(fd, "hello", 5, 0), 5);
  ASSERT_TRUE(WaitReadable(s));
  char buf[16];
  EXPECT_EQ(kit::recv(s, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(kit::send(s, "world", 5, 0), 5);
  EXPECT_EQ(HostRead(fd, 5), "world");
  ::close(fd);
  ASSERT_TRUE(WaitReadable(s));
  EXPECT_EQ(kit::recv(s, buf, sizeof buf, 0), 0);
}

TEST_F(KitFixture, ZeroTimeSelectWithNothingReadyReturnsZeroAndLetsTimePass) {
  auto [s, fd] = Connection();
  kit::fd_set r{};
  kit::fd_setbit(s, &r);
  timeval zero{0, 0};
  vb::Time before = board.now();
  EXPECT_EQ(kit::selectsocket(32, &r, nullptr, nullptr, &zero), 0);
  EXPECT_FALSE(kit::fd_isset(s, &r));
  EXPECT_GT(board.now(), before);  // slept until the next board event
  ::close(fd);
}

TEST_F(KitFixture, NonBlockingRecvWouldBlock) {
  auto [s, fd] = Connection();
  long on = 1;
  ASSERT_EQ(kit::ioctlsocket(s, kit::kFionbio, &on), 0);
  char buf[4];
  EXPECT_EQ(kit::recv(s, buf, sizeof buf, 0), -1);
  EXPECT_EQ(kit::kit_errno, kit::NE_WOULDBLOCK);
  ::send(fd, "abc", 3, 0);
  ASSERT_TRUE(WaitReadable(s));
  long waiting = 0;
  ASSERT_EQ(kit::ioctlsocket(s, kit::kFionread, &waiting), 0);
  EXPECT_EQ(waiting, 3);
  ::close(fd);
}

TEST_F(KitFixture, BlockingRecvTimesOutAndRestoresTheWatchdogFlag) {
  auto [s, fd] = Connection();
  auto* flag = static_cast<uint8_t*>(MK_FP(kBiosDataSeg, kWdtFlagOff));
  *flag = 0;
  char buf[4];
  vb::Time before = board.now();
  EXPECT_EQ(kit::recv(s, buf, sizeof buf, 0), -1);
  EXPECT_EQ(kit::kit_errno, kit::NE_TIMEDOUT);
  EXPECT_GE(board.now() - before, 59 * vb::kSec);  // the 60 s wait, counted in ticks
  EXPECT_EQ(*flag, 0);
  ::close(fd);
}

TEST_F(KitFixture, SendIsAllOrNothing) {
  auto [s, fd] = Connection();
  int small = 4096;
  ::setsockopt(kit::test::host_fd(s), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string chunk(1000, 'x');
  size_t taken = 0;
  int r = 0;
  for (int i = 0; i < 10000 && (r = kit::send(s, chunk.data(), int(chunk.size()), 0)) > 0; ++i) {
    ASSERT_EQ(r, 1000);
    taken += 1000;
  }
  ASSERT_EQ(r, -1);
  EXPECT_EQ(kit::kit_errno, kit::NE_NOBUF);
  EXPECT_EQ(HostRead(fd, taken).size(), taken);  // nothing of the refused send
  ::close(fd);
}

TEST_F(KitFixture, FullTableClosesNewcomersSoListenerDoesNotStayReady) {
  uint16_t port = 0;
  int l = Listener(&port);
  while (kit::socket(2, 1, 0) >= 0) {
  }
  int fd = HostClient(port);
  ASSERT_TRUE(WaitReadable(l));
  kit::sockaddr_in peer{};
  int len = 16;
  EXPECT_EQ(kit::accept(l, reinterpret_cast<kit::sockaddr*>(&peer), &len), -1);
  EXPECT_EQ(kit::kit_errno, kit::NE_NOBUF);
  char c;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_LE(::recv(fd, &c, 1, 0), 0);  // the newcomer was closed
  kit::fd_set r{};
  kit::fd_setbit(l, &r);
  timeval zero{0, 0};
  EXPECT_EQ(kit::selectsocket(32, &r, nullptr, nullptr, &zero), 0);
  ::close(fd);
}

TEST_F(KitFixture, TestRunRefusesOutsideLoopbackAndMapsDestinations) {
  vb::host_config().test_run = true;
  uint16_t port = 0;
  int l = Listener(&port);
  int s = kit::socket(2, 1, 0);
  kit::sockaddr_in far = Address("10.1.2.3", port);
  EXPECT_EQ(kit::connect(s, reinterpret_cast<kit::sockaddr*>(&far), 16), -1);
  EXPECT_EQ(kit::kit_errno, kit::NE_NOROUTE);
  vb::host_config().maps["10.1.2.3"] = "127.0.0.1";
  EXPECT_EQ(kit::connect(s, reinterpret_cast<kit::sockaddr*>(&far), 16), 0);
  EXPECT_TRUE(WaitReadable(l));
  int u = kit::socket(2, 2, 0);
  kit::sockaddr_in other = Address("192.168.9.9", 5000);
  EXPECT_EQ(kit::sendto(u, "x", 1, 0, reinterpret_cast<kit::sockaddr*>(&other), 16), -1);
  EXPECT_EQ(kit::kit_errno, kit::NE_NOROUTE);
}

TEST_F(KitFixture, NonBlockingConnectIsUnderWayUntilTheStateSaysEstablished) {
  uint16_t port = 0;
  Listener(&port);
  int s = kit::socket(2, 1, 0);
  long on = 1;
  ASSERT_EQ(kit::ioctlsocket(s, kit::kFionbio, &on), 0);
  kit::sockaddr_in to = Address("127.0.0.1", port);
  int r = kit::connect(s, reinterpret_cast<kit::sockaddr*>(&to), 16);
  if (r < 0) {
    EXPECT_EQ(kit::kit_errno, kit::NE_INPROGRESS);
    int state = kit::CS_CONNECTING;
    for (int i = 0; i < 1000 && state == kit::CS_CONNECTING; ++i) state = kit::getsockstate(s);
    EXPECT_EQ(state, kit::CS_ESTABLISHED);
  }
  EXPECT_EQ(kit::getsockstate(s), kit::CS_ESTABLISHED);
  EXPECT_EQ(kit::getsockstate(31), -1);
}

TEST_F(KitFixture, RefusedConnectLeavesTheOpenState) {
  uint16_t port = 0;
  int l = Listener(&port);
  kit::closesocket(l);
  int s = kit::socket(2, 1, 0);
  long on = 1;
  kit::ioctlsocket(s, kit::kFionbio, &on);
  kit::sockaddr_in to = Address("127.0.0.1", port);
  if (kit::connect(s, reinterpret_cast<kit::sockaddr*>(&to), 16) == 0) GTEST_SKIP();
  int state = kit::CS_CONNECTING;
  for (int i = 0; i < 1000 && state == kit::CS_CONNECTING; ++i) state = kit::getsockstate(s);
  EXPECT_EQ(state, kit::CS_OPEN);
}

TEST_F(KitFixture, ReceiveTimeOutPerSocketAndZeroWhenThePeerCloses) {
  auto [s, fd] = Connection();
  int32_t ms = 2;
  ASSERT_EQ(kit::setsockopt(s, kit::kSolSocket, kit::kSoRcvTimeo, reinterpret_cast<const char*>(&ms), 4), 0);
  char buf[4];
  vb::Time before = board.now();
  EXPECT_EQ(kit::recv(s, buf, sizeof buf, 0), -1);
  EXPECT_EQ(kit::kit_errno, kit::NE_TIMEDOUT);
  EXPECT_GE(board.now() - before, vb::kMs);  // two ticks of the ms clock
  EXPECT_LT(board.now() - before, 5 * vb::kMs);
  ::close(fd);
  EXPECT_EQ(kit::recv(s, buf, sizeof buf, 0), 0);
}

TEST_F(KitFixture, MapMayAlsoGiveThePort) {
  vb::host_config().test_run = true;
  uint16_t port = 0;
  int l = Listener(&port);
  vb::host_config().maps["192.168.255.100"] = "127.0.0.1:" + std::to_string(port);
  int s = kit::socket(2, 1, 0);
  kit::sockaddr_in far = Address("192.168.255.100", 502);
  EXPECT_EQ(kit::connect(s, reinterpret_cast<kit::sockaddr*>(&far), 16), 0);
  EXPECT_TRUE(WaitReadable(l));
}

TEST_F(KitFixture, NinitWithoutNtermRestartsCleanly) {
  uint16_t port = 0;
  Listener(&port);
  ASSERT_EQ(kit::Ninit(), 0);
  EXPECT_EQ(kit::test::host_fd(0), -1);
  int s = kit::socket(2, 1, 0);
  EXPECT_EQ(s, 0);
  kit::sockaddr_in a = Address("0.0.0.0", port);
  EXPECT_EQ(kit::bind(s, reinterpret_cast<kit::sockaddr*>(&a), 16), 0);
}

TEST_F(KitFixture, ByteOrderAndAddressParsing) {
  EXPECT_EQ(kit::htons(0x1234), 0x3412);
  EXPECT_EQ(kit::htonl(0x01020304), 0x04030201u);
  EXPECT_EQ(kit::inet_addr("192.168.1.2"), 0x0201A8C0u);
  EXPECT_EQ(kit::inet_addr("nonsense"), 0xFFFFFFFFu);
}

}  // namespace
