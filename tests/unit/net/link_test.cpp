// Interface start and stop, NetTask's link and silence supervision on the
// virtual clock, the ARP template and the packet-buffer pool.
#include <gtest/gtest.h>

#include "eth_fixture.h"
#include "net/dhcp.h"
#include "net/portlayer.h"
#include "platform/cpu.h"

namespace ethtest {
namespace {

using LinkTest = EthFixture;

// NetTask every 10 ms of board time until t (seconds since now).
void RunFor(EthFixture& f, double seconds) {
  // The end is checked before each 10 ms pass, so a span of 0.05 s takes five passes of NetTask.
  vb::Time end = f.board.now() + vb::Time(seconds * double(vb::kSec));
  while (f.board.now() < end) f.Run(10 * vb::kMs);
}

// Sent frames are seen with their padding but without a CRC, hence 60 bytes. The operation field
// is not looked at.
bool IsArpRequest(const Bytes& f) { return f.size() == 60 && f[12] == 0x08 && f[13] == 0x06; }

TEST_F(LinkTest, PortinitChecksStateAndName) {
  Start();
  EXPECT_EQ(Portinit("*"), -11);  // already open
  Nterm();
  // Cleared as soon as the interface is closed, so that a failed ASSERT before the next Portinit
  // doesn't make TearDown call Nterm again.
  started = false;
  ASSERT_EQ(Ninit(), 0);
  EXPECT_EQ(Portinit("KR90TS"), -11);  // the name, not the alias
  EXPECT_GE(Portinit("molven"), 0);
  started = true;
  EXPECT_EQ(nets[0].state, 1);
}

int g_dhcp_calls;
// Takes the place of the DHCP exchange: it leaves its result in NewIP, NewMask and NewGateway,
// from which Portinit fills the host rows and the filter's local address. Its return value, 300,
// becomes Portinit's.
int FakeDhcp(int, uint32_t) {
  ++g_dhcp_calls;
  EXPECT_EQ(bInDHCP, 1);
  const uint8_t ip[4] = {10, 0, 0, 7}, mask[4] = {255, 255, 0, 0}, gw[4] = {10, 0, 0, 1};
  std::memcpy(NewIP, ip, 4);
  std::memcpy(NewMask, mask, 4);
  std::memcpy(NewGateway, gw, 4);
  netconf[5].valid = kConfValid;  // a host learned during the exchange
  return 300;
}

TEST_F(LinkTest, PortinitRunsTheDhcpHookOnlyWithoutAnAddress) {
  g_dhcp_calls = 0;
  __DHCPget = FakeDhcp;
  Start();  // static address: no exchange
  EXPECT_EQ(g_dhcp_calls, 0);
  Nterm();
  started = false;
  // Zeroing the local address is what makes the next Portinit run the exchange.
  ClearHostRows();
  ASSERT_EQ(Ninit(), 0);
  EXPECT_EQ(Portinit("*"), 300);
  started = true;
  // TearDown doesn't reset this hook, so it is removed here before a later test could start with
  // it.
  __DHCPget = nullptr;
  EXPECT_EQ(g_dhcp_calls, 1);
  EXPECT_EQ(bInDHCP, 0);
  EXPECT_EQ(Bytes(NetHost->ip, NetHost->ip + 4), (Bytes{10, 0, 0, 7}));
  EXPECT_EQ(Bytes(NetGateway->ip, NetGateway->ip + 4), (Bytes{10, 0, 0, 1}));
  EXPECT_EQ(Bytes(SystemMask, SystemMask + 4), (Bytes{255, 255, 0, 0}));
  EXPECT_EQ(Bytes(FilterLocalIp, FilterLocalIp + 4), (Bytes{10, 0, 0, 7}));
  // Hosts learned while the exchange ran are dropped at its end.
  EXPECT_EQ(netconf[5].valid, 0);
}

// With MacTimeout at 10000 ms the requests come at 10, 20, 30, 40 and 50 s of silence, and the
// reset at 60 s in place of a sixth. Sampling every 0.1 s is why the times are compared with a
// tolerance of 0.25 s.
TEST_F(LinkTest, SilenceSendsFiveArpRequestsThenResetsTheController) {
  Start();
  eth->clear_sent();
  // Resets made while starting are already in this count, so only a later one ends the loop.
  int resets = eth->software_resets();
  std::vector<double> arp_times;
  double t = 0;
  while (t < 61.0 && eth->software_resets() == resets) {
    size_t before = eth->sent().size();
    RunFor(*this, 0.1);
    t += 0.1;
    if (eth->sent().size() > before && IsArpRequest(eth->sent().back())) arp_times.push_back(t);
  }
  ASSERT_EQ(arp_times.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(arp_times[size_t(i)], 10.0 * (i + 1), 0.25) << i;
  EXPECT_NEAR(t, 60.0, 0.25);
  EXPECT_GT(eth->software_resets(), resets);
  // The template: broadcast request from the module for the gateway.
  const Bytes& arp = eth->sent().front();
  Bytes want = Eth(kBroadcastMac, Mac(), 0x0806, Arp(1, Mac(), kLocalIp, kGatewayIp));
  EXPECT_EQ(arp, want);
}

TEST_F(LinkTest, AnyReceivedFrameRestartsTheSilenceCount) {
  Start();
  eth->clear_sent();
  RunFor(*this, 8.0);
  ASSERT_TRUE(eth->inject(Eth(Mac(), kPeerMac, 0x0806, Arp(2, kPeerMac, kGatewayIp, kLocalIp))));
  // 17.5 s after the start, but only 9.5 s after the frame, so nothing is due. One more second
  // passes the 10 s limit and gives one request.
  RunFor(*this, 9.5);
  EXPECT_TRUE(eth->sent().empty());
  RunFor(*this, 1.0);
  EXPECT_EQ(eth->sent().size(), 1u);
}

TEST_F(LinkTest, PeriodicArpAndWatchdogRelease) {
  Start();
  // Zero turns the silence supervision off, so the requests counted are the periodic ones alone:
  // at 3, 6 and 9 s within 9.5 s.
  MacTimeout = 0;
  tAutoArpToGateway = 3000;
  eth->clear_sent();
  RunFor(*this, 9.5);
  EXPECT_EQ(eth->sent().size(), 3u);
  for (const Bytes& f : eth->sent()) EXPECT_TRUE(IsArpRequest(f));
  // Silence beyond MacWdtTimeout stops driving the watchdog pin.
  MacWdtTimeout = 2000;
  bool reset = false;
  board.on_reset = [&](vb::ResetCause) { reset = true; };
  // The pin's release doesn't reset the board at once; the watchdog first has to run out. So no
  // reset may come in the first second, but one must by the fifth.
  RunFor(*this, 1.0);
  EXPECT_FALSE(reset);
  RunFor(*this, 4.0);
  EXPECT_TRUE(reset);
}

TEST_F(LinkTest, LinkDownRunsThreePhyResetCyclesThenPauses) {
  Start();
  int base = eth->phy_restarts();
  eth->set_carrier(false);
  std::vector<std::pair<double, uint16_t>> resets;  // time, PHY register 20
  double t = 0;
  // Ten resets are three cycles of three and the first one after the pause. The 45 s limit ends
  // the loop if they never come.
  while (t < 45.0 && resets.size() < 10) {
    int before = eth->phy_restarts();
    RunFor(*this, 0.05);
    t += 0.05;
    // The register is read within 50 ms of the restart, before the next step of the cycle can
    // change it.
    if (eth->phy_restarts() != before) resets.push_back({t, eth->phy(20)});
  }
  ASSERT_GE(resets.size(), 10u) << eth->phy_restarts() - base;
  const uint16_t modes[3] = {0x00, 0x10, 0x30};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(resets[i].second, modes[i % 3]) << i;
  EXPECT_LT(resets[0].first, 0.2);
  // Only gaps inside a cycle are compared; 3 and 6 are left out because they begin a new cycle.
  for (size_t i : {1u, 2u, 4u, 5u, 7u, 8u}) {
    double gap = resets[i].first - resets[i - 1].first;
    EXPECT_GE(gap, 2.5) << i;
    EXPECT_LE(gap, 3.6) << i;
  }
  // Three cycles, then ten seconds without a reset.
  double pause = resets[9].first - resets[8].first;
  // The usual wait of about 3 s after a reset comes on top of the ten seconds, so the gap is
  // around 13 s.
  EXPECT_GT(pause, 12.4);
  EXPECT_LT(pause, 14.0);
}

TEST_F(LinkTest, ShortLinkDropLeavesThePhyAlone) {
  Start();
  int base = eth->phy_restarts();
  MacTimeout = 0;
  eth->set_carrier(false);
  // Long enough for NetTask to see the link down, yet over before the first PHY reset is due.
  RunFor(*this, 0.05);
  EXPECT_EQ(bEthernetLinkOk, 0);
  eth->set_carrier(true, false);
  RunFor(*this, 0.5);
  EXPECT_EQ(bEthernetLinkOk, 1);
  EXPECT_EQ(LinkState, 0);
  EXPECT_EQ(eth->phy_restarts(), base);
  // Back after a completed cycle: the cycle count starts again.
  eth->set_carrier(false);
  // Waits up to 13 s for the first cycle of three resets to complete, which takes about 9 s at 3 s
  // each.
  for (int i = 0; i < 130 && LinkResetCycles == 0; ++i) RunFor(*this, 0.1);
  ASSERT_EQ(LinkResetCycles, 1);
  eth->set_carrier(true);
  RunFor(*this, vb::Dm9000::kAutoNegTime / double(vb::kSec) + 0.2);
  EXPECT_EQ(bEthernetLinkOk, 1);
  EXPECT_EQ(LinkState, 0);
  EXPECT_EQ(LinkResetCycles, 0);
}

// The limit is 3000 ms: nothing at 2 s, one restart by 3.5 s. Carrier is never lost here, so only
// the missing reception can cause it.
TEST_F(LinkTest, ReceiveSilenceResetsThePhyWhileTheLinkIsUp) {
  Start();
  MacTimeout = 0;
  MacRxTimeout = 3000;
  int base = eth->phy_restarts();
  RunFor(*this, 2.0);
  EXPECT_EQ(eth->phy_restarts(), base);
  RunFor(*this, 1.5);
  EXPECT_EQ(eth->phy_restarts(), base + 1);
  EXPECT_NE(LinkState, 0);  // 6, or 2 while the restarted negotiation holds the link down
  RunFor(*this, 1.0);
  EXPECT_EQ(bEthernetLinkOk, 1);
  EXPECT_EQ(LinkState, 0);
}

TEST_F(LinkTest, NetTaskOnAClosedInterfaceLeavesTheRing) {
  Start();
  ASSERT_TRUE(eth->inject(Eth(Mac(), kPeerMac, 0x0806, Arp(2, kPeerMac, kGatewayIp, kLocalIp))));
  // Time passes without NetTask, so the interrupt puts the frame into the ring and nobody takes it
  // out. Unequal read and write positions mean that a frame is waiting.
  board.run_until(board.now() + 2 * vb::kMs);
  ASSERT_NE(nets[0].rx_read, nets[0].rx_write);
  nets[0].state = -1;
  NetTask(0);
  EXPECT_NE(nets[0].rx_read, nets[0].rx_write);
  EXPECT_TRUE(received.empty());
  nets[0].state = 1;
  NetTask(0);
  // The frame was left alone while the interface was closed and is delivered once it is open
  // again.
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(LinkTest, ScreenResultsQueueKeepOrRelease) {
  Start();
  // Static because the screen entry is a plain function pointer and its lambda can't capture
  // locals.
  static int result;
  static NetMessage* kept;
  link.screen = [](NetMessage* m) {
    kept = m;
    return result;
  };
  Bytes f = Eth(Mac(), kPeerMac, 0x0806, Arp(2, kPeerMac, kGatewayIp, kLocalIp));
  for (int r : {kScreenRelease, kScreenKept, 3}) {
    result = r;
    // Counted anew for each result, since buffers kept or queued in earlier passes stay out of the
    // pool.
    int free_before = FreeBuffers();
    ASSERT_TRUE(eth->inject(f));
    Run();
    EXPECT_EQ(FreeBuffers(), free_before - (r == kScreenRelease ? 0 : 1)) << r;
  }
  // The last result, 3, is a connection number: NetTask put the message on that connection's
  // receive queue. Closing the connection empties the queue and returns 1; closing it again finds
  // it unused and returns 0.
  EXPECT_EQ(connblo[3].rxq, kept);
  connblo[3].use = 1;
  EXPECT_EQ(TcpCloseSocket_ForNR(3), 1);
  EXPECT_EQ(connblo[3].rxq, nullptr);
  EXPECT_EQ(connblo[3].use, 0);
  EXPECT_EQ(TcpCloseSocket_ForNR(3), 0);
}

TEST_F(LinkTest, PoolRelinksTheSameBuffersAtEveryStart) {
  Start();
  std::vector<NetMessage*> first(BufTable, BufTable + kPoolBuffers);
  EXPECT_EQ(FreeBuffers(), kPoolBuffers);
  NetMessage* a = Ngetbuf();
  NetMessage* b = Ngetbuf();
  EXPECT_EQ(a->tag, kTagInUse);
  Nrelbuf(a);
  // If the second release linked the buffer to itself, FreeBuffers would run into its bound. The
  // count is one short only because b is still out.
  Nrelbuf(a);  // a second release leaves the list intact
  EXPECT_EQ(FreeBuffers(), kPoolBuffers - 1);
  (void)b;
  uint32_t left = farcoreleft();
  // Run again while b is out: all buffers are relinked, b's included, and no new memory is taken.
  Ninitbuf(1536, 31);
  EXPECT_EQ(farcoreleft(), left);
  EXPECT_EQ(std::vector<NetMessage*>(BufTable, BufTable + kPoolBuffers), first);
  EXPECT_EQ(FreeBuffers(), kPoolBuffers);
  for (NetMessage* m : first) EXPECT_EQ(m->tag, kTagFree);
}

TEST_F(LinkTest, RestartWithoutNtermShutsTheInterfaceBeforeRelinking) {
  Start();
  isr_t trampoline = getvect(0x0E);
  // The controller's interrupt uses 0x0E, so this neighbouring vector shows what the default
  // handler looks like.
  isr_t unused = getvect(0x0F);  // INT3: the system's default handler
  // A frame waits in the ring when the server restarts the kit.
  ASSERT_TRUE(eth->inject(Eth(Mac(), kPeerMac, 0x0806, Arp(2, kPeerMac, kGatewayIp, kLocalIp))));
  board.run_until(board.now() + 2 * vb::kMs);
  // The waiting frame holds one buffer. Relinking the pool without emptying the ring would leave
  // that buffer in both, so Ninit has to shut the interface first.
  ASSERT_EQ(FreeBuffers(), kPoolBuffers - 1);
  ASSERT_EQ(Ninit(), 0);
  EXPECT_EQ(nets[0].rx_read, nets[0].rx_write);
  EXPECT_EQ(FreeBuffers(), kPoolBuffers);
  ASSERT_GE(Portinit("*"), 0);
  nets[0].link = &link;
  EXPECT_EQ(getvect(0x0E), trampoline);
  // After the last stop the system's vector is back, not the first install's.
  Nterm();
  started = false;
  // Had the second start saved the handler still installed by the first, Nterm would put back the
  // trampoline instead of the default.
  EXPECT_EQ(getvect(0x0E), unused);
}

}  // namespace
}  // namespace ethtest
