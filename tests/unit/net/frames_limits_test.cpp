// The link module's time limits on the frame engine: its address resolution
// works on the host table, so NetTask's upkeep forgets a learned address
// after ARP_timeout and gives up a frame that waited 2000 ms for one.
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
  void RunFor(vb::Time t) {
    for (vb::Time end = board.now() + t; board.now() < end;) Run(10 * vb::kMs);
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

}  // namespace
}  // namespace ethtest
