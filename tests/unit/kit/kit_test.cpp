/*
 * Exercises the kit's socket API with plain host sockets as the other end. KitFixture brings up a
 * board and the kit on one of two engines, host sockets or Ethernet frames through slirp;
 * KitContract repeats its cases on both, and FramesKit covers the frame engine alone. The kit's
 * tables, its hooks and host_config() are shared by the whole process, so SetUp and TearDown reset
 * them around a test. One thread plays both ends: zero-time-out selects run the board and move the
 * data, in loops bounded by host time.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/cpu.h"
#include "platform/host/config.h"
#include "platform/host/net_wire.h"
#include "platform/kit/frames.h"
#include "platform/kit/kit_api.h"
#include "platform/rom.h"
#include "platform/rom_board.h"
#include "tests/unit/host_wait.h"
#include "tests/unit/test_ports.h"

namespace {

// A port of this test's own, free on the host (see test_ports.h).
uint16_t FreeHostPort() { return uint16_t(testports::Port()); }

// A kit on an unpaced board: on host sockets, or on frames through slirp
// (the interface at 10.0.2.15, its frames straight to the wire and back;
// listeners forwarded from 127.0.0.1 at the same port number).
struct KitFixture : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  // Copied before SetUp installs a default configuration and put back by TearDown, so a test may
  // change port_offset, maps or test_run without affecting the next one.
  vb::HostConfig saved = vb::host_config();
  std::unique_ptr<vb::NetWire> wire;

  virtual bool frames() const { return false; }

  void SetUp() override {
    rom.power_up();
    vb::host_config() = vb::HostConfig{};
    kit::test::clear_faults();
    // The wire and its hooks must exist before Ninit, while the interface is opened after it: a
    // second Ninit needs OpenInterface again, as NinitWithoutNtermRestartsCleanly shows.
    if (frames()) StartFrames();
    ASSERT_EQ(kit::Ninit(), 0);
    if (frames()) OpenInterface();
  }
  void TearDown() override {
    // Nterm runs while the wire still exists, because the kit may send frames as it shuts down.
    // The hooks go next, since they call through wire, and the wire is freed last.
    kit::Nterm();
    kit::test::clear_faults();
    kit::frames::set_transmit(nullptr);
    kit::frames::set_listen_hook(nullptr);
    wire.reset();
    vb::host_config() = saved;
  }

  void StartFrames() {
    vb::host_config().net = "slirp";
    std::string error;
    wire = vb::make_net_wire(board, vb::host_config(), &error);
    ASSERT_TRUE(wire) << error;
    wire->set_receiver([](const uint8_t* f, size_t n) { kit::frames::input(f, n); });
    kit::frames::set_transmit([this](const uint8_t* f, size_t n) {
      wire->send_frame(f, n);
      return true;
    });
    kit::frames::set_listen_hook([this](bool udp, uint16_t port, uint32_t ip) { wire->forward(udp, port, ip); });
  }
  void OpenInterface() {
    const uint8_t mac[6] = {0x02, 0x4D, 0x47, 0x01, 0x02, 0x03};
    kit::frames::open_interface(mac);
    SetRow(kit::netconf[kit::nets[0].confix], "10.0.2.15", "255.255.255.0");
    SetRow(kit::netconf[0], "10.0.2.2", "255.255.255.0");
  }
  static void SetRow(kit::NetConfEntry& row, const char* ip, const char* mask) {
    uint32_t a = kit::inet_addr(ip), m = kit::inet_addr(mask);
    std::memcpy(row.ip, &a, 4);
    std::memcpy(row.mask, &m, 4);
  }

  static kit::sockaddr_in Address(const char* ip, uint16_t port) {
    kit::sockaddr_in a{};
    a.sin_family = 2;
    a.sin_port = kit::htons(port);
    a.sin_addr.s_addr = kit::inet_addr(ip);
    return a;
  }

  // A kit listener; returns the socket and the host port that reaches it.
  int Listener(uint16_t* port) {
    // In the kit's socket calls here the family is 2, and the type is 1 for a stream and 2 for
    // datagrams.
    int s = kit::socket(2, 1, 0);
    // On frames the number must be known beforehand, because the listen hook forwards the same
    // port on the host. On host sockets port 0 lets the kernel choose, and getsockname below
    // reports its choice.
    uint16_t want = frames() ? FreeHostPort() : 0;
    kit::sockaddr_in a = Address("0.0.0.0", want);
    EXPECT_EQ(kit::bind(s, reinterpret_cast<kit::sockaddr*>(&a), 16), 0);
    EXPECT_EQ(kit::listen(s, 32), 0);
    if (frames()) {
      *port = want;
      return s;
    }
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
    // This blocking connect can return before the kit has accepted: the host's kernel completes
    // the handshake with the listening socket, so a single thread can be client and server.
    EXPECT_EQ(::connect(fd, reinterpret_cast<::sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  // Runs zero-time-out selects until s is readable (bounded in host time).
  bool WaitReadable(int s) {
    for (hostwait::Deadline limit; !limit.passed();) {
      // The set is rebuilt on each pass because the select clears the bits of sockets that are not
      // ready; a reused set would ask about nothing after the first empty pass.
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
    // The listener is not handed back and stays open, so it keeps its socket number for the rest
    // of the test. The host fd is the caller's to close.
    int l = Listener(&port);
    int fd = HostClient(port, from);
    // Accept comes after the listener is reported ready, as it could block otherwise. On the frame
    // engine these selects also carry the handshake's frames.
    EXPECT_TRUE(WaitReadable(l));
    kit::sockaddr_in peer{};
    int len = 16;
    int s = kit::accept(l, reinterpret_cast<kit::sockaddr*>(&peer), &len);
    EXPECT_GE(s, 0);
    return {s, fd};
  }

  // Host-side read while the board runs (the frame engine moves the bytes
  // only inside kit calls).
  std::string HostRead(int fd, size_t want) {
    std::string out;
    for (hostwait::Deadline limit; !limit.passed() && out.size() < want;) {
      pollfd p{fd, POLLIN, 0};
      // On frames the poll must not wait: the bytes arrive only if the select below runs the
      // board, and a sleep here would hold up the side that sends them. On host sockets the kernel
      // already has the bytes, so five silent seconds end the read with a short result, which the
      // callers detect by comparing it.
      if (::poll(&p, 1, frames() ? 0 : 5000) <= 0) {
        if (!frames()) break;
        kit::fd_set r{};
        timeval zero{0, 0};
        kit::selectsocket(32, &r, nullptr, nullptr, &zero);
        continue;
      }
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
};

// The contract cases run on both engines.
struct KitContract : KitFixture, ::testing::WithParamInterface<bool> {
  bool frames() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Engines, KitContract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Frames") : std::string("Host"); });

TEST_P(KitContract, SocketNumbersAreLowestFreeFirstUpTo32) {
  for (int i = 0; i < 32; ++i) ASSERT_EQ(kit::socket(2, 1, 0), i);
  EXPECT_EQ(kit::socket(2, 1, 0), -1);
  EXPECT_EQ(kit::kit_errno, kit::NE_NOBUF);
  EXPECT_EQ(kit::connblo[5].use, 1);
  EXPECT_EQ(kit::closesocket(5), 0);
  EXPECT_EQ(kit::connblo[5].use, 0);
  // The freed number 5 is taken again although this is a datagram socket: both types share one
  // table of 32 numbers, 0 to 31.
  EXPECT_EQ(kit::socket(2, 2, 0), 5);
  EXPECT_EQ(kit::closesocket(40), -1);
  EXPECT_EQ(kit::kit_errno, kit::NE_BADSOCK);
}

TEST_P(KitContract, FdSetBitsFollowTheKitLayout) {
  kit::fd_set set{};
  kit::fd_setbit(0, &set);
  kit::fd_setbit(9, &set);
  kit::fd_setbit(31, &set);
  // Socket n is bit n % 8 of byte n / 8: 9 gives byte 1, bit 1 (0x02), and 31 gives byte 3, bit 7
  // (0x80).
  EXPECT_EQ(set.bits[0], 0x01);
  EXPECT_EQ(set.bits[1], 0x02);
  EXPECT_EQ(set.bits[3], 0x80);
  kit::fd_clrbit(9, &set);
  EXPECT_FALSE(kit::fd_isset(9, &set));
  EXPECT_TRUE(kit::fd_isset(31, &set));
}

TEST_F(KitFixture, BindAppliesPortOffsetAndBindAddress) {
  int base = testports::Port();
  ASSERT_GT(base, 7);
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

// A port that the offset would push past 65535 is refused, never wrapped
// (60000 + 10000 would land on 4464), on both sockets types.
TEST_P(KitContract, PortOffsetPastTheLastPortFailsBind) {
  vb::host_config().port_offset = 60000;
  for (int type : {1, 2}) {
    int s = kit::socket(2, type, 0);
    kit::sockaddr_in a = Address("0.0.0.0", 10000);
    EXPECT_EQ(kit::bind(s, reinterpret_cast<kit::sockaddr*>(&a), 16), -1) << type;
    EXPECT_EQ(kit::kit_errno, kit::NE_BADSOCK);
    kit::closesocket(s);
  }
}

TEST_P(KitContract, TakenPortFailsBind) {
  uint16_t port = 0;
  Listener(&port);
  int s = kit::socket(2, 1, 0);
  kit::sockaddr_in a = Address("0.0.0.0", port);
  EXPECT_EQ(kit::bind(s, reinterpret_cast<kit::sockaddr*>(&a), 16), -1);
  EXPECT_LT(kit::kit_errno, 0);
}

TEST_P(KitContract, AcceptGivesPeerAndDataFlowsBothWays) {
  auto [s, fd] = Connection(frames() ? nullptr : "127.0.0.2");
  if (!frames()) {
    ::sockaddr_in h{};
    socklen_t l = sizeof h;
    ::getsockname(fd, reinterpret_cast<::sockaddr*>(&h), &l);
    EXPECT_EQ(ntohl(h.sin_addr.s_addr), 0x7F000002u);
  }
  ASSERT_EQ(::send(fd, "hello", 5, 0), 5);
  ASSERT_TRUE(WaitReadable(s));
  char buf[16];
  EXPECT_EQ(kit::recv(s, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(kit::send(s, "world", 5, 0), 5);
  EXPECT_EQ(HostRead(fd, 5), "world");
  ::close(fd);
  // A closed peer makes the socket readable, and the read then returns 0, which is how a caller
  // tells the end of the stream from NE_WOULDBLOCK.
  ASSERT_TRUE(WaitReadable(s));
  EXPECT_EQ(kit::recv(s, buf, sizeof buf, 0), 0);
}

TEST_P(KitContract, ZeroTimeSelectWithNothingReadyReturnsZeroAndLetsTimePass) {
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

TEST_P(KitContract, NonBlockingRecvWouldBlock) {
  auto [s, fd] = Connection();
  long on = 1;
  ASSERT_EQ(kit::ioctlsocket(s, kit::kFionbio, &on), 0);
  char buf[4];
  EXPECT_EQ(kit::recv(s, buf, sizeof buf, 0), -1);
  EXPECT_EQ(kit::kit_errno, kit::NE_WOULDBLOCK);
  ::send(fd, "abc", 3, 0);
  ASSERT_TRUE(WaitReadable(s));
  long waiting = 0;
  // Reports the number of waiting bytes without taking them.
  ASSERT_EQ(kit::ioctlsocket(s, kit::kFionread, &waiting), 0);
  EXPECT_EQ(waiting, 3);
  ::close(fd);
}

TEST_P(KitContract, BlockingRecvTimesOutAndRestoresTheWatchdogFlag) {
  auto [s, fd] = Connection();
  // The flag is set to a known 0 and must be 0 again after the time-out, so a blocking wait has to
  // put back the value it found.
  auto* flag = static_cast<uint8_t*>(MK_FP(kBiosDataSeg, kWdtFlagOff));
  *flag = 0;
  char buf[4];
  // Measured on the board's clock, which an unpaced board does not tie to the host's.
  vb::Time before = board.now();
  EXPECT_EQ(kit::recv(s, buf, sizeof buf, 0), -1);
  EXPECT_EQ(kit::kit_errno, kit::NE_TIMEDOUT);
  EXPECT_GE(board.now() - before, 59 * vb::kSec);  // the 60 s wait, counted in ticks
  EXPECT_EQ(*flag, 0);
  ::close(fd);
}

TEST_F(KitFixture, SendIsAllOrNothing) {
  auto [s, fd] = Connection();
  // Small buffers on both ends make the refusal come early: fd is not read during the loop, so the
  // data has nowhere to go once they are full. The cap of 10000 rounds ends the loop if no refusal
  // comes.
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
  // The last recv in HostRead takes up to 4096 bytes and may pass the wanted count, so part of a
  // refused chunk could show up here as a size above taken.
  EXPECT_EQ(HostRead(fd, taken).size(), taken);  // nothing of the refused send
  ::close(fd);
}

TEST_P(KitContract, FullTableClosesNewcomersSoListenerDoesNotStayReady) {
  uint16_t port = 0;
  int l = Listener(&port);
  // Uses up the numbers that the listener left free, so accept will have none to give to the
  // newcomer.
  while (kit::socket(2, 1, 0) >= 0) {
  }
  int fd = HostClient(port);
  ASSERT_TRUE(WaitReadable(l));
  kit::sockaddr_in peer{};
  int len = 16;
  // The failing accept still takes the connection off the listener's queue and closes it. Left
  // there, it would keep the listener ready, and a firmware loop that accepts on readiness would
  // spin; the last select checks that this does not happen.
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
  // The map is keyed by the dotted destination and keeps the port of the call, so the same connect
  // that was refused above now reaches l. The refusal has left s usable for this second try.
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
  // On loopback the connect may be complete at once or still be under way, and both are accepted.
  if (r < 0) {
    EXPECT_EQ(kit::kit_errno, kit::NE_INPROGRESS);
    // Starts as connecting, so that Until runs its step at least once before its condition can
    // hold.
    int state = kit::CS_CONNECTING;
    hostwait::Until(
        board, [&] { return state != kit::CS_CONNECTING; }, [&] { state = kit::getsockstate(s); });
    EXPECT_EQ(state, kit::CS_ESTABLISHED);
  }
  EXPECT_EQ(kit::getsockstate(s), kit::CS_ESTABLISHED);
  EXPECT_EQ(kit::getsockstate(31), -1);
}

TEST_F(KitFixture, RefusedConnectLeavesTheOpenState) {
  uint16_t port = 0;
  int l = Listener(&port);
  // Closing the listener gives a port number on which nobody listens, so the connect should be
  // refused.
  kit::closesocket(l);
  int s = kit::socket(2, 1, 0);
  long on = 1;
  kit::ioctlsocket(s, kit::kFionbio, &on);
  kit::sockaddr_in to = Address("127.0.0.1", port);
  // If the connect succeeds at once there is no refusal to observe, so the case is skipped.
  if (kit::connect(s, reinterpret_cast<kit::sockaddr*>(&to), 16) == 0) GTEST_SKIP();
  int state = kit::CS_CONNECTING;
  hostwait::Until(
      board, [&] { return state != kit::CS_CONNECTING; }, [&] { state = kit::getsockstate(s); });
  // A refusal shows as a return to the open state, so code that polls getsockstate can tell it
  // from both connecting and established.
  EXPECT_EQ(state, kit::CS_OPEN);
}

TEST_P(KitContract, ReceiveTimeOutPerSocketAndZeroWhenThePeerCloses) {
  auto [s, fd] = Connection();
  // The option takes a 4-byte count of milliseconds. The first of the two ticks may come almost at
  // once, so the wait can be little more than 1 ms; hence the lower bound of one.
  int32_t ms = 2;
  ASSERT_EQ(kit::setsockopt(s, kit::kSolSocket, kit::kSoRcvTimeo, reinterpret_cast<const char*>(&ms), 4), 0);
  char buf[4];
  vb::Time before = board.now();
  EXPECT_EQ(kit::recv(s, buf, sizeof buf, 0), -1);
  EXPECT_EQ(kit::kit_errno, kit::NE_TIMEDOUT);
  EXPECT_GE(board.now() - before, vb::kMs);  // two ticks of the ms clock
  EXPECT_LT(board.now() - before, 5 * vb::kMs);
  ::close(fd);
  int r = -1;
  // The close may take a while to arrive, and until then recv keeps timing out after 2 ms of board
  // time. kit_errno still holds NE_TIMEDOUT from the read above, so the loop starts; a result of 0
  // or another error ends it.
  hostwait::Until(
      board, [&] { return r >= 0 || kit::kit_errno != kit::NE_TIMEDOUT; },
      [&] { r = kit::recv(s, buf, sizeof buf, 0); }, kit::test::host_fd(s));
  EXPECT_EQ(r, 0);
}

TEST_F(KitFixture, MapMayAlsoGiveThePort) {
  vb::host_config().test_run = true;
  uint16_t port = 0;
  int l = Listener(&port);
  // A port in the map's target replaces the caller's, so the connect to 502 goes to the listener's
  // port.
  vb::host_config().maps["192.168.255.100"] = "127.0.0.1:" + std::to_string(port);
  int s = kit::socket(2, 1, 0);
  kit::sockaddr_in far = Address("192.168.255.100", 502);
  EXPECT_EQ(kit::connect(s, reinterpret_cast<kit::sockaddr*>(&far), 16), 0);
  EXPECT_TRUE(WaitReadable(l));
}

TEST_P(KitContract, NinitWithoutNtermRestartsCleanly) {
  int port = testports::Port();
  ASSERT_GT(port, 0);
  kit::sockaddr_in a = Address("0.0.0.0", uint16_t(port));
  int first = kit::socket(2, 1, 0);
  ASSERT_EQ(kit::bind(first, reinterpret_cast<kit::sockaddr*>(&a), 16), 0);
  ASSERT_EQ(kit::listen(first, 4), 0);
  // The first listener is still open here. Ninit must drop it along with its host port: socket 0
  // then has no host fd, the number 0 is free again, and the second bind to the same port
  // succeeds.
  ASSERT_EQ(kit::Ninit(), 0);
  if (frames()) OpenInterface();
  EXPECT_EQ(kit::test::host_fd(0), -1);
  int s = kit::socket(2, 1, 0);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(kit::bind(s, reinterpret_cast<kit::sockaddr*>(&a), 16), 0);
}

// A datagram socket on "any address" hears datagrams sent straight to the
// bound address and the interface's broadcasts, and answers from the bound
// address.
TEST_F(KitFixture, DatagramSocketHearsItsAddressAndTheBroadcast) {
  int port = testports::Port();
  ASSERT_GT(port, 0);
  int u = kit::socket(2, 2, 0);
  kit::sockaddr_in any = Address("0.0.0.0", uint16_t(port));
  ASSERT_EQ(kit::bind(u, reinterpret_cast<kit::sockaddr*>(&any), 16), 0);
  long on = 1;
  ASSERT_EQ(kit::ioctlsocket(u, kit::kFionbio, &on), 0);
  int host = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The host's kernel refuses to send to a broadcast address without this option.
  int one = 1;
  ::setsockopt(host, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  ::sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(host, reinterpret_cast<::sockaddr*>(&from), sizeof from), 0);
  // The kernel chose the port in the bind above; it is read back here to compare with the sender
  // the kit reports.
  socklen_t flen = sizeof from;
  ::getsockname(host, reinterpret_cast<::sockaddr*>(&from), &flen);
  for (const char* to : {"127.0.0.1", "127.255.255.255"}) {
    SCOPED_TRACE(to);
    ::sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, to, &dst.sin_addr);
    ASSERT_EQ(::sendto(host, to, std::strlen(to), 0, reinterpret_cast<::sockaddr*>(&dst), sizeof dst),
              ssize_t(std::strlen(to)));
    ASSERT_TRUE(WaitReadable(u));
    char buf[64] = {};
    kit::sockaddr_in peer{};
    int plen = 16;
    ASSERT_EQ(kit::recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<kit::sockaddr*>(&peer), &plen),
              int(std::strlen(to)));
    EXPECT_STREQ(buf, to);
    EXPECT_EQ(kit::ntohs(peer.sin_port), ntohs(from.sin_port));
    ASSERT_EQ(kit::sendto(u, "ok", 2, 0, reinterpret_cast<kit::sockaddr*>(&peer), 16), 2);
    ::sockaddr_in src{};
    socklen_t slen = sizeof src;
    pollfd p{host, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_EQ(::recvfrom(host, buf, sizeof buf, 0, reinterpret_cast<::sockaddr*>(&src), &slen), 2);
    EXPECT_EQ(ntohl(src.sin_addr.s_addr), 0x7F000001u);  // from the bound address
    EXPECT_EQ(ntohs(src.sin_port), port);
  }
  ::close(host);
}

TEST_P(KitContract, ByteOrderAndAddressParsing) {
  EXPECT_EQ(kit::htons(0x1234), 0x3412);
  EXPECT_EQ(kit::htonl(0x01020304), 0x04030201u);
  EXPECT_EQ(kit::inet_addr("192.168.1.2"), 0x0201A8C0u);
  EXPECT_EQ(kit::inet_addr("nonsense"), 0xFFFFFFFFu);
}

}  // namespace

namespace {

// The frame engine's own cases: bulk TCP, datagrams, ICMP and the DHCP path
// while the interface has no address, against slirp.
struct FramesKit : KitFixture {
  bool frames() const override { return true; }

  // Runs the board (through zero-time-out selects) until done() (bounded in
  // host time).
  template <class Done>
  bool RunUntil(Done done) {
    // done() runs before each select and may do work of its own: callers send and receive in it,
    // and the select that follows moves the frames.
    for (hostwait::Deadline limit; !limit.passed();) {
      if (done()) return true;
      kit::fd_set r{};
      timeval zero{0, 0};
      kit::selectsocket(32, &r, nullptr, nullptr, &zero);
    }
    return false;
  }
};

TEST_F(FramesKit, OneMebibyteEchoesByteExact) {
  auto [s, fd] = Connection();
  std::string data(1 << 20, '\0');
  // i * 7 alone repeats after 256 bytes. The i / 1500 term shifts the pattern by one every 1500
  // bytes, so a lost or swapped block is more likely to show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 7 + i / 1500) & 0xFF);
  // Neither end may block, because one thread writes, echoes and reads back in turn; a call that
  // waited would stop the other steps it depends on.
  long on = 1;
  kit::ioctlsocket(s, kit::kFionbio, &on);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  size_t sent = 0, echoed = 0;
  std::string back;
  std::string pending;
  char buf[8192];
  ASSERT_TRUE(RunUntil([&] {
    if (sent < data.size()) {
      ssize_t n = ::send(fd, data.data() + sent, std::min<size_t>(data.size() - sent, 65536), MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
    }
    int n = kit::recv(s, buf, 1460, 0);
    if (n > 0) pending.append(buf, size_t(n));
    // The kit's send takes the whole of pending or nothing. After a refusal pending stays as it
    // is, and the next pass offers it again together with what has arrived since.
    if (!pending.empty() && kit::send(s, pending.data(), int(pending.size()), 0) > 0) {
      echoed += pending.size();
      pending.clear();
    }
    ssize_t m = ::recv(fd, buf, sizeof buf, 0);
    if (m > 0) back.append(buf, size_t(m));
    return back.size() >= data.size();
  }));
  EXPECT_EQ(echoed, data.size());
  EXPECT_TRUE(back == data);
  ::close(fd);
}

// A TCP segment the kit sent: its ports, flags and window field, and whether
// its checksum holds.
struct Segment {
  uint16_t sport, dport;
  uint8_t flags;
  uint16_t window;
  bool sum_ok;
};

// Accepts just complete IPv4 TCP frames and returns false for others, such as ARP, leaving *s
// untouched. Offsets count from the 14-byte Ethernet header: a first IP byte of 0x45 gives ihl = 5
// * 4 = 20, so TCP starts at 34. The length comes from the IP header, which keeps padding at the
// frame's end out of the sum.
bool ParseSegment(const std::vector<uint8_t>& f, Segment* s) {
  auto be16 = [&](size_t at) { return uint16_t(f[at] << 8 | f[at + 1]); };
  if (f.size() < 14 + 20 + 20 || be16(12) != 0x0800 || f[23] != 6) return false;
  size_t ihl = size_t(f[14] & 15) * 4, total = be16(16), tcp = 14 + ihl;
  if (total < ihl + 20 || 14 + total > f.size()) return false;
  // The checksum also covers a pseudo-header: protocol 6, the TCP length and both addresses (bytes
  // 26 to 33). An odd last byte counts as the high half of a word. With the stored checksum
  // included, the folded sum of a good segment is 0xFFFF.
  uint32_t sum = 6 + uint32_t(total - ihl);
  for (size_t i = 26; i < 34; i += 2) sum += be16(i);
  for (size_t i = tcp; i < 14 + total; i += 2) sum += i + 1 < 14 + total ? be16(i) : uint32_t(f[i] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  *s = Segment{be16(tcp), be16(tcp + 2), f[tcp + 13], be16(tcp + 14), sum == 0xFFFF};
  return true;
}

// A peer that writes without pause is held at the kit's receive window, not
// the library's 64 KiB: the SYN offers that window, the kit takes no more
// before the firmware reads, and a read opens the window again. A larger
// window lets a peer's first flight of frames hold the firmware's main loop
// in the Ethernet interrupt for longer than a serial port's input ring lasts.
TEST_F(FramesKit, PeerIsHeldAtTheKitsReceiveWindow) {
  auto out = std::make_shared<std::vector<Segment>>();  // the kit still sends at the fixture's end
  // This replaces the fixture's hook, so it must pass the frames on to the wire itself or the
  // connection would never form. It is set before Connection() so that the first segment recorded
  // is the kit's handshake reply.
  kit::frames::set_transmit([this, out](const uint8_t* f, size_t n) {
    Segment seg;
    if (ParseSegment(std::vector<uint8_t>(f, f + n), &seg)) out->push_back(seg);
    wire->send_frame(f, n);
    return true;
  });
  auto [s, fd] = Connection();
  ASSERT_FALSE(out->empty());
  // Use this reference before the kit sends again: a push_back may move the vector's elements.
  const Segment& syn = out->front();
  EXPECT_TRUE(syn.flags & 0x02);
  EXPECT_EQ(syn.window, kit::frames::kReceiveWindow);
  EXPECT_TRUE(syn.sum_ok);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  // Far more than the window, so the peer still has bytes to offer when the kit closes it. Nothing
  // reads s until then.
  std::string data(256 * 1024, 'w');
  size_t sent = 0;
  auto write_on = [&] {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) sent += size_t(n);
  };
  // Until the kit announces that its window is full.
  ASSERT_TRUE(RunUntil([&] {
    write_on();
    return sent > 0 && out->size() > 1 && out->back().window == 0;
  }));
  for (const Segment& seg : *out) {
    EXPECT_LE(seg.window, kit::frames::kReceiveWindow);
    EXPECT_TRUE(seg.sum_ok);
  }
  long on = 1;
  kit::ioctlsocket(s, kit::kFionbio, &on);
  std::vector<char> buf(65536);
  int held = kit::recv(s, buf.data(), int(buf.size()), 0);
  EXPECT_GT(held, 0);
  EXPECT_LE(held, int(kit::frames::kReceiveWindow));
  // The read opened the window: the peer's bytes come again.
  EXPECT_TRUE(RunUntil([&] {
    // The writing goes on while the kit reads, because the peer may have handed over just part of
    // its data before the window closed.
    write_on();
    return kit::recv(s, buf.data(), int(buf.size()), 0) > 0;
  }));
  ::close(fd);
}

TEST_F(FramesKit, DatagramsReachForwardedPortAndRepliesGoBack) {
  uint16_t port = FreeHostPort();
  int u = kit::socket(2, 2, 0);
  kit::sockaddr_in a = Address("0.0.0.0", port);
  // No listen call follows for datagrams; after the bind alone, the host's datagram to the same
  // port number arrives.
  ASSERT_EQ(kit::bind(u, reinterpret_cast<kit::sockaddr*>(&a), 16), 0);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(fd, "ping", 4, 0, reinterpret_cast<::sockaddr*>(&to), sizeof to), 4);
  ASSERT_TRUE(WaitReadable(u));
  long waiting = 0;
  kit::ioctlsocket(u, kit::kFionread, &waiting);
  EXPECT_EQ(waiting, 4);
  char buf[16];
  kit::sockaddr_in from{};
  int fromlen = 16;
  ASSERT_EQ(kit::recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<kit::sockaddr*>(&from), &fromlen), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(from.sin_addr.s_addr, kit::inet_addr("10.0.2.2"));  // slirp's address for the host
  ASSERT_EQ(kit::sendto(u, "pong", 4, 0, reinterpret_cast<kit::sockaddr*>(&from), 16), 4);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  ssize_t n = -1;
  ASSERT_TRUE(RunUntil([&] { return (n = ::recv(fd, buf, sizeof buf, 0)) > 0; }));
  EXPECT_EQ(std::string(buf, size_t(n)), "pong");
  // A broadcast needs the socket's broadcast option, as on the host engine.
  kit::sockaddr_in all = Address("255.255.255.255", 67);
  EXPECT_EQ(kit::sendto(u, "x", 1, 0, reinterpret_cast<kit::sockaddr*>(&all), 16), -1);
  EXPECT_EQ(kit::kit_errno, kit::NE_BADSOCK);
  ::close(fd);
}

TEST_F(FramesKit, IcmpSocketGetsTheGatewaysEchoReplyAndSendsValidChecksums) {
  int s = kit::socket(2, 2, 5);
  ASSERT_GE(s, 0);
  kit::sockaddr_in gw = Address("10.0.2.2", 0);
  ASSERT_EQ(kit::connect(s, reinterpret_cast<kit::sockaddr*>(&gw), 16), 0);
  // An echo request with its checksum bytes left at zero; the kit must fill them in before the
  // frame leaves. The final 7 is the sequence number, which the reply has to repeat.
  uint8_t req[40] = {8, 0, 0, 0, 0x52, 0xA5, 0, 7};
  std::memset(req + 8, 0x5A, 16);
  std::vector<std::vector<uint8_t>> sent;
  kit::frames::set_transmit([&](const uint8_t* f, size_t n) {
    sent.emplace_back(f, f + n);
    wire->send_frame(f, n);
    return true;
  });
  ASSERT_EQ(kit::send(s, reinterpret_cast<const char*>(req), sizeof req, 0), 40);
  ASSERT_TRUE(WaitReadable(s));
  uint8_t reply[328];
  int n = kit::recv(s, reinterpret_cast<char*>(reply), sizeof reply, 0);
  ASSERT_EQ(n, 40);
  EXPECT_EQ(reply[0], 0);  // echo reply, from its type byte on
  EXPECT_EQ(reply[7], 7);
  bool checked = false;
  for (auto& f : sent) {
    // Skips frames that are not IPv4 ICMP, such as ARP. Behind 14 bytes of Ethernet and 20 of IP
    // header the message starts at 34, and its sum with the checksum included must fold to 0xFFFF.
    if (f.size() < 14 + 20 + 40 || f[12] != 0x08 || f[13] != 0x00 || f[14 + 9] != 1) continue;
    uint32_t sum = 0;
    for (size_t i = 0; i < 40; i += 2) sum += uint32_t(f[34 + i] << 8 | f[35 + i]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(sum, 0xFFFFu);
    checked = true;
  }
  // Without this the test would pass even if no sent frame had matched the filter above.
  EXPECT_TRUE(checked);
}

TEST_F(FramesKit, UnaddressedInterfaceCarriesTheDhcpExchange) {
  // Takes back the address that OpenInterface gave the interface, as it is before a lease.
  std::memset(kit::netconf[kit::nets[0].confix].ip, 0, 4);
  int u = kit::socket(2, 2, 0);
  int yes = 1;
  ASSERT_EQ(kit::setsockopt(u, kit::kSolSocket, kit::kSoBroadcast, reinterpret_cast<const char*>(&yes), 4), 0);
  kit::sockaddr_in a = Address("0.0.0.0", 68);
  ASSERT_EQ(kit::bind(u, reinterpret_cast<kit::sockaddr*>(&a), 16), 0);
  // A minimal discovery: slirp's server offers 10.0.2.15.
  uint8_t m[300] = {1, 1, 6, 0, 0x12, 0x34, 0x56, 0x78};
  // The broadcast bit asks the server to broadcast its answer, since the interface has no address
  // yet at which it could be reached.
  m[10] = 0x80;
  const uint8_t mac[6] = {0x02, 0x4D, 0x47, 0x01, 0x02, 0x03};
  std::memcpy(m + 28, mac, 6);
  const uint8_t opts[] = {99, 130, 83, 99, 53, 1, 1, 255};
  std::memcpy(m + 236, opts, sizeof opts);
  kit::sockaddr_in server = Address("255.255.255.255", 67);
  ASSERT_EQ(
      kit::sendto(u, reinterpret_cast<const char*>(m), sizeof m, 0, reinterpret_cast<kit::sockaddr*>(&server), 16),
      int(sizeof m));
  ASSERT_TRUE(WaitReadable(u));
  uint8_t offer[548];
  kit::sockaddr_in from{};
  int fromlen = 16;
  int n = kit::recvfrom(u, reinterpret_cast<char*>(offer), sizeof offer, 0, reinterpret_cast<kit::sockaddr*>(&from),
                        &fromlen);
  ASSERT_GT(n, 240);
  EXPECT_EQ(offer[0], 2);
  // Bytes 4 to 7 are the transaction number, 0x12345678 here; the match ties the offer to this
  // request. The offered address stands at offset 16.
  EXPECT_EQ(std::memcmp(offer + 4, m + 4, 4), 0);
  EXPECT_EQ(std::memcmp(offer + 16, "\x0a\x00\x02\x0f", 4), 0);
  EXPECT_EQ(from.sin_addr.s_addr, kit::inet_addr("10.0.2.2"));
  EXPECT_EQ(kit::ntohs(from.sin_port), 67);
}

TEST(SlirpFilter, OnlyFramesToSlirpsNetworkLeave) {
  // Builds a 42-byte frame with 20 bytes of IP header and 8 behind it. Type, version, protocol,
  // destination and destination port are filled in, and the rest stays zero.
  auto frame = [](uint16_t type, const char* dst, uint8_t proto, uint16_t dport) {
    std::vector<uint8_t> f(14 + 20 + 8, 0);
    f[12] = uint8_t(type >> 8);
    f[13] = uint8_t(type);
    f[14] = 0x45;
    f[14 + 9] = proto;
    uint32_t d = kit::inet_addr(dst);
    std::memcpy(&f[14 + 16], &d, 4);
    f[34 + 2] = uint8_t(dport >> 8);
    f[34 + 3] = uint8_t(dport);
    return f;
  };
  struct Case {
    uint16_t type;
    const char* dst;
    uint8_t proto;
    uint16_t port;
    bool passes;
  } cases[] = {
      {0x0806, "0.0.0.0", 0, 0, true},            // ARP
      {0x0800, "10.0.2.2", 6, 502, true},         // the host's address
      {0x0800, "10.0.2.3", 17, 53, false},        // the name server reaches outside
      {0x0800, "255.255.255.255", 17, 67, true},  // DHCP
      {0x0800, "255.255.255.255", 17, 54321, false},
      {0x0800, "192.168.1.1", 6, 80, false},
      {0x0800, "8.8.8.8", 1, 0, false},
      {0x86DD, "0.0.0.0", 0, 0, false},  // IPv6
  };
  for (const Case& c : cases) {
    auto f = frame(c.type, c.dst, c.proto, c.port);
    EXPECT_EQ(vb::slirp_may_send(f.data(), f.size()), c.passes) << c.dst << ":" << c.port;
  }
}

// After a select found something, a round of eight empty zero-time-out
// selects costs only their board time; then the board sleeps until its next
// event.
TEST_F(KitFixture, EmptySelectsAreFreeForARoundAfterAWake) {
  auto [s, fd] = Connection();  // the last select found the listener ready
  // Before C++20 a lambda cannot capture a structured binding by name, hence s = s.
  auto empty_select = [s = s] {
    kit::fd_set r{};
    kit::fd_setbit(s, &r);
    timeval zero{0, 0};
    return kit::selectsocket(32, &r, nullptr, nullptr, &zero);
  };
  // The round is counted from the listener's wake inside Connection(), so another empty select
  // added before this loop would use up one of the eight.
  for (int i = 0; i < 8; ++i) {
    vb::Time before = board.now();
    EXPECT_EQ(empty_select(), 0);
    EXPECT_LT(board.now() - before, 100 * vb::kUs) << i;
  }
  // Read before the ninth select, which moves the board's time up to or past this event.
  vb::Time next = board.next_event_time();
  EXPECT_EQ(empty_select(), 0);
  EXPECT_GE(board.now(), next);  // the round is over: it slept until the next event
  ::close(fd);
}

// On a paced board a non-blocking read asks the host only after a wait
// reported the socket readable; the bytes are not lost meanwhile.
TEST_F(KitFixture, PacedNonBlockingReadWaitsForTheWaitsReport) {
  auto [s, fd] = Connection();
  long on = 1;
  ASSERT_EQ(kit::ioctlsocket(s, kit::kFionbio, &on), 0);
  // Paced from here on, so that the connection itself was set up on the unpaced board.
  board.set_paced(true);
  char buf[8];
  EXPECT_EQ(kit::recv(s, buf, sizeof buf, 0), -1);  // asked: nothing there
  ASSERT_EQ(::send(fd, "abc", 3, 0), 3);
  // Polls the kit's own host socket to prove that the bytes are already there. The refusal that
  // follows then comes from the kit not asking the host, and not from late delivery.
  pollfd p{kit::test::host_fd(s), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(kit::recv(s, buf, sizeof buf, 0), -1);  // not asked again yet
  EXPECT_EQ(kit::kit_errno, kit::NE_WOULDBLOCK);
  int n = -1;
  hostwait::Until(
      board, [&] { return n >= 0; },
      [&] {
        timeval zero{0, 0};
        // A select without sets gives the kit a wait in which the host can report the socket
        // readable; the recv after it may then ask again.
        kit::selectsocket(0, nullptr, nullptr, nullptr, &zero);
        n = kit::recv(s, buf, sizeof buf, 0);
      });
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // Back to unpaced before the fixture's teardown runs.
  board.set_paced(false);
  ::close(fd);
}

}  // namespace
