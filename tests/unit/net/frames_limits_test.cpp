// The link module's time limits on the frame engine: its address resolution
// works on the host table, so NetTask's upkeep forgets a learned address
// after ARP_timeout and gives up a frame that waited 2000 ms for one; a
// datagram in reassembly waits 60 s.
#include <gtest/gtest.h>

#include "eth_fixture.h"
#include "platform/host/config.h"
#include "platform/kit/frames.h"

namespace ethtest {
namespace {

struct FramesLimits : EthFixture {
  vb::HostConfig saved = vb::host_config();
  int sock = -1;

  void SetUp() override {
    vb::host_config().net = "slirp";
    Start();
    nets[0].link = &ussEthernetTable;  // frames go to the engine
    MacTimeout = 0;                    // no silence handling in between
    sock = kit::socket(kit::kAfInet, kit::kSockDgram, 0);
    ASSERT_GE(sock, 0);
    kit::frames::service();  // the interface takes its address (and announces it)
    Settle();
    eth->clear_sent();
  }
  void TearDown() override {
    if (sock >= 0) kit::closesocket(sock);
    EthFixture::TearDown();
    vb::host_config() = saved;
  }

  // One datagram to the peer; the kit's result.
  int SendToPeer() {
    kit::sockaddr_in to{};
    to.sin_family = kit::kAfInet;
    to.sin_port = kit::htons(9);
    std::memcpy(&to.sin_addr.s_addr, kPeerIp, 4);
    return kit::sendto(sock, "data", 4, 0, reinterpret_cast<kit::sockaddr*>(&to), sizeof to);
  }
  // Main-loop passes 10 ms apart: NetTask, then the kit's service step, which
  // every select runs.
  void RunFor(vb::Time t) {
    for (vb::Time end = board.now() + t; board.now() < end;) {
      Run(10 * vb::kMs);
      kit::frames::service();
    }
  }
  // Sends or receives, and what it sent has left the controller.
  void Settle() {
    Run();
    Run();
  }
  void PeerAnswers() {
    ASSERT_TRUE(eth->inject(Eth(Mac(), kPeerMac, 0x0806, Arp(2, kPeerMac, kPeerIp, kLocalIp))));
    Settle();
  }
  int ArpRequestsForPeer() const {
    int n = 0;
    for (const Bytes& f : eth->sent())
      if (f[12] == 0x08 && f[13] == 0x06 && f[21] == 1 &&
          Bytes(f.begin() + 38, f.begin() + 42) == Bytes(kPeerIp, kPeerIp + 4))
        ++n;
    return n;
  }
  int DatagramsToPeer() const {
    int n = 0;
    for (const Bytes& f : eth->sent())
      if (f[12] == 0x08 && f[13] == 0x00 && Bytes(f.begin(), f.begin() + 6) == Bytes(kPeerMac, kPeerMac + 6)) ++n;
    return n;
  }
};

TEST_F(FramesLimits, AFrameWaitingForAnAddressIsGivenUpAfterTwoSeconds) {
  int free_before = FreeBuffers();
  ASSERT_EQ(SendToPeer(), 4);
  Settle();
  EXPECT_EQ(ArpRequestsForPeer(), 1);
  EXPECT_EQ(DatagramsToPeer(), 0);
  RunFor(2100 * vb::kMs);
  PeerAnswers();  // too late: the datagram was given up
  EXPECT_EQ(DatagramsToPeer(), 0);
  EXPECT_EQ(FreeBuffers(), free_before);
  // Answered in time, it leaves at once.
  ASSERT_EQ(SendToPeer(), 4);
  RunFor(1000 * vb::kMs);
  EXPECT_EQ(DatagramsToPeer(), 1);
}

TEST_F(FramesLimits, ALearnedAddressIsForgottenAfterArpTimeout) {
  ASSERT_EQ(SendToPeer(), 4);
  Settle();
  PeerAnswers();
  ASSERT_EQ(DatagramsToPeer(), 1);
  RunFor(59 * vb::kSec);
  ASSERT_EQ(SendToPeer(), 4);  // still known: no new request
  Settle();
  EXPECT_EQ(ArpRequestsForPeer(), 1);
  EXPECT_EQ(DatagramsToPeer(), 2);
  RunFor(2 * vb::kSec);  // past ARP_timeout since the reply
  ASSERT_EQ(SendToPeer(), 4);
  Settle();
  EXPECT_EQ(ArpRequestsForPeer(), 2);
  EXPECT_EQ(DatagramsToPeer(), 2);
  PeerAnswers();
  EXPECT_EQ(DatagramsToPeer(), 3);
}

TEST_F(FramesLimits, ARequestForTheModuleIsAnsweredAndItsSenderLearned) {
  ASSERT_TRUE(eth->inject(Eth(kBroadcastMac, kPeerMac, 0x0806, Arp(1, kPeerMac, kPeerIp, kLocalIp))));
  Settle();
  ASSERT_EQ(eth->sent().size(), 1u);
  Bytes reply = eth->sent()[0];
  reply.resize(42);  // the wire's padding aside
  Bytes want = Eth(kPeerMac, Mac(), 0x0806, Arp(2, Mac(), kLocalIp, kPeerIp));
  std::copy(kPeerMac, kPeerMac + 6, want.begin() + 32);
  want.resize(42);
  EXPECT_EQ(reply, want);
  ASSERT_EQ(SendToPeer(), 4);
  Settle();
  EXPECT_EQ(ArpRequestsForPeer(), 0);
  EXPECT_EQ(DatagramsToPeer(), 1);
}

// A UDP datagram to the module's port 7000 in two fragments: the header and
// 32 data bytes in the first, 8 data bytes in the second (padded to the
// shortest frame).
struct Fragments {
  Bytes first, last;
  explicit Fragments(const uint8_t* module_mac) {
    Bytes udp = Udp(1234, 7000, 40);
    const uint16_t kMore = 0x2000, kOffset5 = 5;
    first = Eth(module_mac, kPeerMac, 0x0800, Ip4(17, kPeerIp, kLocalIp, kMore, Bytes(udp.begin(), udp.begin() + 40)));
    last = Eth(module_mac, kPeerMac, 0x0800, Ip4(17, kPeerIp, kLocalIp, kOffset5, Bytes(udp.begin() + 40, udp.end())));
    last.resize(60);
  }
};

struct Reassembly : FramesLimits {
  int udp = -1;
  void SetUp() override {
    FramesLimits::SetUp();
    udp = kit::socket(kit::kAfInet, kit::kSockDgram, 0);
    kit::sockaddr_in a{};
    a.sin_family = kit::kAfInet;
    a.sin_port = kit::htons(7000);
    ASSERT_EQ(kit::bind(udp, reinterpret_cast<kit::sockaddr*>(&a), sizeof a), 0);
  }
  void TearDown() override {
    kit::closesocket(udp);
    FramesLimits::TearDown();
  }
  long Waiting() {
    long n = 0;
    kit::ioctlsocket(udp, kit::kFionread, &n);
    return n;
  }
  bool TimeExceededSent() const {
    for (const Bytes& f : eth->sent())
      if (f.size() >= 62 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 1 && f[34] == 11) {
        EXPECT_EQ(f[35], 0);  // code 0
        // The report quotes the datagram's header.
        Bytes first = Fragments(Mac()).first;
        EXPECT_EQ(Bytes(f.begin() + 42, f.begin() + 62), Bytes(first.begin() + 14, first.begin() + 34));
        return true;
      }
    return false;
  }
};

TEST_F(Reassembly, TheLastFragmentMayComeFiftyNineSecondsAfterTheFirst) {
  Fragments d(Mac());
  ASSERT_TRUE(eth->inject(d.first));
  RunFor(59 * vb::kSec);
  EXPECT_EQ(Waiting(), 0);
  ASSERT_TRUE(eth->inject(d.last));
  Settle();
  EXPECT_EQ(Waiting(), 32 + 8);
  EXPECT_FALSE(TimeExceededSent());
}

TEST_F(Reassembly, AnIncompleteDatagramIsDroppedAfterSixtySecondsWithTimeExceeded) {
  Fragments d(Mac());
  ASSERT_TRUE(eth->inject(d.first));
  RunFor(59 * vb::kSec);
  PeerAnswers();  // the sender's address is known
  EXPECT_FALSE(TimeExceededSent());
  RunFor(2 * vb::kSec);
  EXPECT_TRUE(TimeExceededSent());
  ASSERT_TRUE(eth->inject(d.last));  // too late: nothing to complete
  Settle();
  EXPECT_EQ(Waiting(), 0);
}

}  // namespace
}  // namespace ethtest
