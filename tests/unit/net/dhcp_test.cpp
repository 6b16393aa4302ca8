// The DHCP client against a scripted server, on the kit's frame engine: the
// client's frames are read off the interface, the server's replies go back in
// as broadcast frames one millisecond later.
#include "net/dhcp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "net/dm9000.h"
#include "net/filters.h"
#include "net/hosttable.h"
#include "platform/board.h"
#include "platform/host/config.h"
#include "platform/kit/frames.h"
#include "platform/rom_board.h"
#include "server/talm.h"
#include "server/talmtimer.h"
#include "settings/eepsettings.h"
#include "unit/net/eth_fixture.h"

namespace {

using ethtest::Bytes;

// The last three bytes, 0A 1B 2C, reappear in the default host name molven_0a:1b:2c.
const uint8_t kMac[6] = {0x02, 0x4D, 0x47, 0x0A, 0x1B, 0x2C};
const uint8_t kServerMac[6] = {0x00, 0x50, 0x56, 0x01, 0x02, 0x03};
const uint8_t kServer[4] = {10, 9, 0, 1};
const uint8_t kAllOnes[4] = {255, 255, 255, 255};

// A message of the client, as the server saw it.
struct Sent {
  Bytes bootp;
  vb::Time at;
  std::map<int, Bytes> options;
  // Option 53 holds the message type: 1 discover, 2 offer, 3 request, 5 acknowledge, 6 refuse, 7
  // release. 0 stands for a message without the option.
  int type() const { return options.count(53) ? options.at(53)[0] : 0; }
  Bytes xid() const { return Bytes(bootp.begin() + 4, bootp.begin() + 8); }
  // The address the client claims to hold already. It is zero while a lease is sought and filled
  // in on a renewal, which is how the tests tell the two kinds of request apart.
  Bytes ciaddr() const { return Bytes(bootp.begin() + 12, bootp.begin() + 16); }
};

std::map<int, Bytes> ParseOptions(const Bytes& m) {
  std::map<int, Bytes> out;
  // Options start after the 236 fixed bytes and the 4-byte cookie, and code 255 ends them.
  for (size_t i = 240; i < m.size() && m[i] != 255;) {
    // A pad is a single byte without a length, so it must be stepped over before the length is
    // read.
    if (m[i] == 0) {
      ++i;
      continue;
    }
    out[m[i]] = Bytes(m.begin() + long(i) + 2, m.begin() + long(i) + 2 + m[i + 1]);
    // Code and length take two bytes: an option 53 with one data byte at 240 moves the index to
    // 243.
    i += 2 + m[i + 1];
  }
  return out;
}

// A server reply: BOOTP op 2 for the client's transaction, then raw option bytes.
Bytes Reply(const Sent& to, const uint8_t* yiaddr, const Bytes& options) {
  Bytes m(240, 0);
  m[0] = 2, m[1] = 1, m[2] = 6;
  // The client matches replies to its request by the transaction id, so the id is copied from the
  // message being answered.
  std::copy(to.bootp.begin() + 4, to.bootp.begin() + 8, m.begin() + 4);
  std::copy(yiaddr, yiaddr + 4, m.begin() + 16);
  std::copy(kMac, kMac + 6, m.begin() + 28);
  // The cookie that marks the bytes after it as DHCP options.
  m[236] = 99, m[237] = 130, m[238] = 83, m[239] = 99;
  for (uint8_t b : options) m.push_back(b);
  return m;
}

// The length goes into one byte, so the data may be at most 255 bytes long.
Bytes Opt(uint8_t code, Bytes data) {
  Bytes o = {code, uint8_t(data.size())};
  for (uint8_t b : data) o.push_back(b);
  return o;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts)
    for (uint8_t b : p) out.push_back(b);
  return out;
}
// Network byte order: 3600 is 0x0E10 and becomes 0, 0, 14, 16.
Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes Ip(const uint8_t* a) { return Bytes(a, a + 4); }

const uint8_t kOffered[4] = {10, 9, 0, 20};
const uint8_t kOther[4] = {10, 9, 0, 33};
const uint8_t kMask[4] = {255, 255, 255, 0};
const uint8_t kRouter[4] = {10, 9, 0, 254};

Bytes Offer(const Sent& s, const uint8_t* yiaddr = kOffered) {
  return Reply(s, yiaddr, Cat({Opt(53, {2}), Opt(54, Ip(kServer)), {255}}));
}
// The lease is in seconds, as option 51 carries it. Extra options go in ahead of the end mark,
// since nothing after that mark is read as an option.
Bytes Ack(const Sent& s, uint32_t lease = 3600, Bytes extra = {}, const uint8_t* yiaddr = kOffered) {
  return Reply(s, yiaddr,
               Cat({Opt(53, {5}),
                    Opt(54, Ip(kServer)),
                    Opt(1, Ip(kMask)),
                    Opt(3, Ip(kRouter)),
                    Opt(6, {8, 8, 8, 8, 9, 9, 9, 9}),
                    Opt(51, Be32(lease)),
                    extra,
                    {255}}));
}

// COM1's transmitter as the debug printer sees it: always ready.
struct DebugPort : vb::IoDevice {
  explicit DebugPort(vb::Board& board) {
    board.map_io(0xFF82, 0xFF82, this);
    board.map_io(0xFF84, 0xFF84, this);
  }
  // Both mapped registers answer with the same ready status, so the printer has no reason to wait,
  // and a write to either one adds a character to the text.
  uint16_t io_read(uint16_t) override { return 0x0040; }
  void io_write(uint16_t, uint16_t v) override { text += char(v); }
  std::string text;
};

// Holds the board, the client's global state and the scripted server. A frame the client sends
// reaches OnFrame through the transmit hook, is recorded in sent and handed to server; the reply
// comes back as a board event. A test therefore scripts server, calls DHCPget or Housekeep, and
// then reads sent and the lease fields.
struct DhcpClient : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  DebugPort debug{board};
  vb::HostConfig saved = vb::host_config();
  int16_t saved_led = bLedControl, saved_telnet = bUseTelnet;
  std::vector<Sent> sent;
  std::vector<Bytes> frames_out;  // every frame the interface sent
  // The server: a reply (BOOTP bytes) to the client's message, or nothing.
  std::function<Bytes(const Sent&)> server = [](const Sent&) { return Bytes{}; };

  void SetUp() override {
    rom.power_up();
    board.run_until(2100 * vb::kMs);  // past the client's power-up wait
    vb::host_config() = vb::HostConfig{};
    vb::host_config().net = "slirp";
    NetHost = FindHostRow("KR90TS");
    NetGateway = FindHostRow("gateway");
    StartInterface();
    // Installed after the interface is open. The hook captures the fixture, so TearDown has to
    // take it out again before the fixture goes away.
    kit::frames::set_transmit([this](const uint8_t* f, size_t n) {
      frames_out.emplace_back(f, f + n);
      OnFrame(Bytes(f, f + n));
      return true;
    });
    bLedControl = 0;
    bUseTelnet = 0;
    TalmTimerStart();
    bEthernetLinkOk = 1;
    DHCP_HostName[0] = 0;
    bDhcpUseDefaultHostName = 1;
    // The lease fields are globals, and a lease left by an earlier test would make DHCPget renew
    // instead of discover.
    std::memset(&kit::nets[0].dhcp_server, 0, 4);
    kit::nets[0].lease_time = kit::nets[0].renew_time = kit::nets[0].lease_start = 0;
  }
  void TearDown() override {
    kit::Nterm();
    DHCPinterfaceStarted();
    kit::frames::set_transmit(nullptr);
    vb::host_config() = saved;
    bLedControl = saved_led, bUseTelnet = saved_telnet;
    // Members are destroyed in reverse order, the debug port before the board, so the board has to
    // let go of it first.
    board.unmap_io(&debug);
  }

  // A start of the stack on DHCP: the rows without an address, the
  // interface opened.
  void StartInterface() {
    // The rows are cleared before the stack starts, and the Ethernet address goes into the local
    // row before the interface opens with the same address.
    ClearHostRows();
    ASSERT_EQ(kit::Ninit(), 0);
    std::memcpy(Local().eth, kMac, 6);
    kit::frames::open_interface(kMac);
    DHCPinterfaceStarted();
  }

  // The housekeeping every 10 ms of board time until `until`; the longest
  // board time one run took.
  vb::Time Housekeep(vb::Time until) {
    // A run of TalmTimer that waits for a server lets board time pass inside the call. The longest
    // such span therefore shows whether the main loop was held up.
    vb::Time longest = 0;
    while (board.now() < until) {
      board.run_until(board.now() + 10 * vb::kMs);
      vb::Time before = board.now();
      TalmTimer();
      longest = std::max(longest, board.now() - before);
    }
    return longest;
  }

  // The row is looked up through the interface's index at each call, so the result stays right
  // after a restart of the stack.
  static kit::NetConfEntry& Local() { return kit::netconf[kit::nets[0].confix]; }

  void OnFrame(const Bytes& f) {
    // Keeps IPv4 frames (type 0x0800) with protocol 17 and destination port 67. The offsets assume
    // a 20-byte IP header: 14 + 20 + 8 puts the BOOTP message at byte 42.
    if (f.size() < 42 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 17 || f[36] != 0 || f[37] != 67) return;
    Sent s{Bytes(f.begin() + 42, f.end()), board.now(), {}};
    s.options = ParseOptions(s.bootp);
    // The message is recorded before the server runs, so a script that looks at sent.size()
    // already counts the message it is answering.
    sent.push_back(s);
    Bytes reply = server(s);
    if (reply.empty()) return;
    // Ports 67 to 68, then the length with the 8 header bytes included. A checksum of 0 means that
    // none was computed.
    Bytes udp = {0, 67, 0, 68, uint8_t((reply.size() + 8) >> 8), uint8_t(reply.size() + 8), 0, 0};
    for (uint8_t b : reply) udp.push_back(b);
    Bytes frame = ethtest::Eth(ethtest::kBroadcastMac, kServerMac, 0x0800, ethtest::Ip4(17, kServer, kAllOnes, 0, udp));
    // The reply is scheduled and not fed in here, because the client is still inside its transmit
    // call. The frame is captured by value since the local one is gone when the event runs.
    board.schedule_in(vb::kMs, [frame] { kit::frames::input(frame.data(), frame.size()); });
  }

  std::vector<int> Types() const {
    std::vector<int> t;
    for (auto& s : sent) t.push_back(s.type());
    return t;
  }

  // A server that offers and acknowledges.
  void Serve(std::function<Bytes(const Sent&)> ack = [](const Sent& s) { return Ack(s); }) {
    // The ack function gets the requests only; discoveries get the standard offer, and a release
    // gets no answer.
    server = [ack](const Sent& s) { return s.type() == 1 ? Offer(s) : s.type() == 3 ? ack(s) : Bytes{}; };
  }
};

TEST_F(DhcpClient, NewLeaseFillsTheHostRowsAndSendsTheOptionsInOrder) {
  Serve();
  int r = DHCPget(0, 0);
  // A new lease gives a positive result, larger than the 236 fixed bytes of a BOOTP message.
  EXPECT_GT(r, 236);
  EXPECT_EQ(Types(), (std::vector<int>{1, 3}));
  EXPECT_EQ(Ip(Local().ip), Ip(kOffered));
  EXPECT_EQ(Ip(Local().mask), Ip(kMask));
  EXPECT_EQ(Ip(kit::netconf[0].ip), Ip(kRouter));
  EXPECT_EQ(Ip(NewIP), Ip(kOffered));
  EXPECT_EQ(Ip(kit::nets[0].dhcp_server), Ip(kServer));
  // The option counts seconds and the table milliseconds: 3600 becomes 3600000.
  EXPECT_EQ(kit::nets[0].lease_time, 3600000u);
  EXPECT_EQ(kit::nets[0].renew_time, 1800000u);  // no option 58: half the lease
  EXPECT_EQ(DnsIpNo, 2);
  EXPECT_STREQ(DnsIp[1], "9.9.9.9");
  const Sent& discover = sent[0];
  EXPECT_EQ(discover.bootp[10], 0x80);  // broadcast reply wanted
  EXPECT_EQ(discover.options.at(55), (Bytes{1, 3, 6}));
  // The name goes out without its terminating zero, hence the end minus one.
  EXPECT_EQ(discover.options.at(12), Bytes(std::begin("molven_0a:1b:2c"), std::end("molven_0a:1b:2c") - 1));
  // The client identifier is hardware type 1 followed by the Ethernet address.
  EXPECT_EQ(discover.options.at(61), (Bytes{1, 0x02, 0x4D, 0x47, 0x0A, 0x1B, 0x2C}));
  EXPECT_FALSE(discover.options.count(50));
  const Sent& request = sent[1];
  EXPECT_EQ(request.options.at(50), Ip(kOffered));
  // The request after an offer names the offered address but no server; a renewal does carry
  // option 54.
  EXPECT_FALSE(request.options.count(54));
  EXPECT_EQ(request.xid(), discover.xid());
}

TEST_F(DhcpClient, PadsAreSkippedAndAnOptionRunningPastTheMessageIsIgnored) {
  Serve([](const Sent& s) {
    Bytes m =
        Reply(s, kOffered,
              Cat({{0, 0}, Opt(53, {5}), {0}, Opt(54, Ip(kServer)), {0, 0, 0}, Opt(51, Be32(100)), {58, 200, 0}}));
    return m;  // option 58 claims 200 bytes that are not there
  });
  EXPECT_GT(DHCPget(0, 0), 0);
  // Both options before the broken one count: 100 s of lease, and half of it as the renewal time
  // because option 58 was dropped.
  EXPECT_EQ(kit::nets[0].lease_time, 100000u);
  EXPECT_EQ(kit::nets[0].renew_time, 50000u);
}

TEST_F(DhcpClient, AnEmptyDatagramAheadOfTheOfferIsReadAndDropped) {
  Serve();
  auto serve = server;
  server = [this, serve](const Sent& s) {
    // Only the first discovery gets the empty datagram. It is due after half a millisecond, ahead
    // of the offer at one millisecond, and its UDP length of 8 is the bare header.
    if (sent.size() == 1) {
      const Bytes udp = {0, 67, 0, 68, 0, 8, 0, 0};
      Bytes frame =
          ethtest::Eth(ethtest::kBroadcastMac, kServerMac, 0x0800, ethtest::Ip4(17, kServer, kAllOnes, 0, udp));
      board.schedule_in(vb::kMs / 2, [frame] { kit::frames::input(frame.data(), frame.size()); });
    }
    return serve(s);
  };
  EXPECT_GT(DHCPget(0, 0), 0);
  EXPECT_EQ(Types(), (std::vector<int>{1, 3})) << "the first offer is taken";
}

TEST_F(DhcpClient, AnAcknowledgementNamingTheServerFirstIsStillAccepted) {
  Serve([](const Sent& s) { return Reply(s, kOffered, Cat({Opt(54, Ip(kServer)), Opt(53, {5}), {255}})); });
  EXPECT_GT(DHCPget(0, 0), 0);
  EXPECT_EQ(Types(), (std::vector<int>{1, 3}));
  EXPECT_EQ(Ip(Local().ip), Ip(kOffered));
}

TEST_F(DhcpClient, NakEndsTheAttemptAndANewOneStartsTwoSecondsLaterWithDiscovery) {
  int requests = 0;
  Serve([&](const Sent& s) {
    if (++requests == 1) return Reply(s, kOffered, Cat({Opt(53, {6}), Opt(54, Ip(kServer)), {255}}));
    return Ack(s);
  });
  EXPECT_GT(DHCPget(0, 0), 0);
  ASSERT_EQ(Types(), (std::vector<int>{1, 3, 1, 3}));
  // The second attempt is a new transaction with its own id, not a repeat of the first.
  EXPECT_NE(sent[2].xid(), sent[0].xid());
  EXPECT_GE(sent[2].at - sent[1].at, 2000 * vb::kMs);
}

TEST_F(DhcpClient, AnOfferFromAnotherServerDuringTheRequestIsIgnored) {
  const uint8_t other[4] = {10, 9, 0, 2};
  int requests = 0;
  Serve([&](const Sent& s) {
    if (++requests == 1) return Reply(s, kOffered, Cat({Opt(53, {5}), Opt(54, Ip(other)), {255}}));
    return Ack(s);
  });
  EXPECT_GT(DHCPget(0, 0), 0);
  EXPECT_EQ(Types(), (std::vector<int>{1, 3, 3}));
}

TEST_F(DhcpClient, FailuresGiveTheirResults) {
  // No server: five discoveries.
  EXPECT_EQ(DHCPget(0, 0), kit::NE_TIMEDOUT);
  EXPECT_EQ(Types(), (std::vector<int>(5, 1)));
  // An acknowledgement without an address.
  sent.clear();
  // The server does answer here, so the result is -1 and not the timeout of the first half.
  const uint8_t zero[4] = {};
  server = [&](const Sent& s) {
    return s.type() == 1 ? Offer(s) : Reply(s, zero, Cat({Opt(53, {5}), Opt(54, Ip(kServer)), {255}}));
  };
  EXPECT_EQ(DHCPget(0, 0), -1);
}

TEST_F(DhcpClient, RenewalBeforeT1AfterT1AndAfterTheLeaseRanOut) {
  Serve([](const Sent& s) { return Ack(s, 100, Opt(58, Be32(40))); });
  ASSERT_GT(DHCPget(0, 0), 0);
  EXPECT_EQ(kit::nets[0].renew_time, 40000u);
  sent.clear();
  EXPECT_EQ(DHCPget(0, 0), 0);  // before T1: nothing sent
  EXPECT_TRUE(sent.empty());
  // 50 s lies between the renewal time of 40 s and the end of the lease at 100 s, so a single
  // request to the known server is enough.
  board.run_until(board.now() + 50 * vb::kSec);
  EXPECT_GT(DHCPget(0, 0), 0);  // renewed
  ASSERT_EQ(Types(), (std::vector<int>{3}));
  EXPECT_EQ(sent[0].ciaddr(), Ip(kOffered));
  EXPECT_EQ(sent[0].options.at(54), Ip(kServer));
  // The lease runs out: the address goes and a new lease is sought; another
  // address reaches the host rows and the receive filter.
  sent.clear();
  server = [](const Sent& s) {
    return s.type() == 1 ? Offer(s, kOther) : s.type() == 3 ? Ack(s, 100, {}, kOther) : Bytes{};
  };
  // The renewal started a fresh lease of 100 s, so 101 s more takes the client past its end.
  board.run_until(board.now() + 101 * vb::kSec);
  EXPECT_GT(DHCPget(0, 0), 0);
  EXPECT_EQ(Types(), (std::vector<int>{1, 3}));
  EXPECT_EQ(sent[0].ciaddr(), Bytes(4, 0));
  EXPECT_EQ(Ip(Local().ip), Ip(kOther));
  EXPECT_EQ(Ip(NetHost->ip), Ip(kOther));
  // An ARP question for the new address has to pass the driver's broadcast check, which shows that
  // the filter follows the change of address.
  Bytes arp = ethtest::Eth(ethtest::kBroadcastMac, kServerMac, 0x0806, ethtest::Arp(1, kServerMac, kServer, kOther));
  EXPECT_TRUE(CheckBroadcastPacket(0, arp.data()));
}

TEST_F(DhcpClient, AFailedRenewalLeavesTheLoopRunningAndKeepsTheLeaseUntilItEnds) {
  Serve([](const Sent& s) { return Ack(s, 200, Opt(58, Be32(40))); });
  ASSERT_GT(DHCPget(0, 0), 0);
  vb::Time leased = board.now();
  server = [](const Sent&) { return Bytes{}; };  // the server goes down
  sent.clear();
  // Housekeep stops one second before the lease of 200 s ends, so the address must still be there
  // afterwards.
  EXPECT_LT(Housekeep(leased + 199 * vb::kSec), 10 * vb::kMs);  // no run waits for the server
  // Three requests from T1 on, each 2 s after the last; a failed renewal is
  // tried again a minute later, and only renewals go out.
  ASSERT_EQ(Types(), (std::vector<int>(9, 3)));
  EXPECT_GE(sent[0].at, leased + 40 * vb::kSec);
  EXPECT_LT(sent[0].at, leased + 41 * vb::kSec);
  EXPECT_GE(sent[2].at - sent[0].at, 4 * vb::kSec);
  EXPECT_GE(sent[3].at - sent[2].at, 60 * vb::kSec);
  for (const Sent& s : sent) {
    EXPECT_EQ(s.ciaddr(), Ip(kOffered));
    EXPECT_EQ(s.options.at(54), Ip(kServer));
  }
  EXPECT_EQ(Ip(Local().ip), Ip(kOffered));  // kept until the lease ends
  std::string failed = "[DHCP renewal error=-1]\r\n";
  EXPECT_EQ(debug.text, failed + failed + failed);  // once per failed renewal
  Housekeep(leased + 201 * vb::kSec);
  EXPECT_EQ(Ip(Local().ip), Bytes(4, 0));
  EXPECT_EQ(sent.back().type(), 1);  // a new lease is sought
}

TEST_F(DhcpClient, AfterTheLeaseRanOutANewOneIsSoughtUntilAServerAnswers) {
  Serve([](const Sent& s) { return Ack(s, 100); });
  ASSERT_GT(DHCPget(0, 0), 0);
  vb::Time leased = board.now();
  server = [](const Sent&) { return Bytes{}; };
  // The lease of 100 s runs out unrenewed, and the search for a new one must not hold up the loop
  // either.
  EXPECT_LT(Housekeep(leased + 150 * vb::kSec), 10 * vb::kMs);
  EXPECT_EQ(Ip(Local().ip), Bytes(4, 0));
  // The server comes back with another address.
  sent.clear();
  server = [](const Sent& s) {
    return s.type() == 1 ? Offer(s, kOther) : s.type() == 3 ? Ack(s, 100, {}, kOther) : Bytes{};
  };
  Housekeep(leased + 250 * vb::kSec);
  // The number of messages depends on where the search stood when the server came back and on
  // later renewals, so only the minimum of a discovery and a request is checked.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(Ip(Local().ip), Ip(kOther));
  EXPECT_EQ(Ip(NetHost->ip), Ip(kOther));
  EXPECT_EQ(Ip(kit::nets[0].dhcp_server), Ip(kServer));
  Bytes arp = ethtest::Eth(ethtest::kBroadcastMac, kServerMac, 0x0806, ethtest::Arp(1, kServerMac, kServer, kOther));
  EXPECT_TRUE(CheckBroadcastPacket(0, arp.data()));
}

TEST_F(DhcpClient, ARenewalItsServerRefusesSeeksANewLeaseAtOnce) {
  Serve([](const Sent& s) { return Ack(s, 100, Opt(58, Be32(40))); });
  ASSERT_GT(DHCPget(0, 0), 0);
  vb::Time leased = board.now();
  sent.clear();
  server = [](const Sent& s) {
    const uint8_t none[4] = {};
    if (s.type() == 1) return Offer(s, kOther);
    // A request with an address in ciaddr is the renewal and is refused. The one that follows the
    // new offer has it zero and is acknowledged.
    if (s.type() == 3 && s.ciaddr() != Bytes(4, 0))
      return Reply(s, none, Cat({Opt(53, {6}), Opt(54, Ip(kServer)), {255}}));
    return s.type() == 3 ? Ack(s, 100, {}, kOther) : Bytes{};
  };
  Housekeep(leased + 50 * vb::kSec);
  EXPECT_EQ(Types(), (std::vector<int>{3, 1, 3}));
  // A refused renewal goes straight to discovery, unlike a refused first request, which waits two
  // seconds.
  EXPECT_LT(sent[1].at - sent[0].at, 2 * vb::kSec);
  EXPECT_EQ(Ip(Local().ip), Ip(kOther));
  EXPECT_EQ(Ip(NetHost->ip), Ip(kOther));
}

TEST_F(DhcpClient, AStartWithTheLeaseHeldPutsTheLeaseBackIntoTheInterface) {
  Serve([](const Sent& s) { return Ack(s, 100, Opt(58, Be32(40))); });
  ASSERT_GT(DHCPget(0, 0), 0);
  vb::Time leased = board.now();
  // This clears the host rows and opens the interface anew, but leaves the lease fields alone, so
  // the client can fill the rows from them.
  StartInterface();  // a restart of the stack with the lease held
  sent.clear();
  EXPECT_EQ(DHCPget(0, 0), 0);  // before T1: nothing sent
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(Ip(Local().ip), Ip(kOffered));
  EXPECT_EQ(Ip(Local().mask), Ip(kMask));
  EXPECT_EQ(Ip(kit::netconf[0].ip), Ip(kRouter));
  // The frame engine's interface has the address again: it asks for a
  // peer's Ethernet address from it.
  frames_out.clear();
  // A datagram to a peer whose Ethernet address is unknown makes the engine send an ARP question,
  // and that frame carries the interface's own address.
  int s = kit::socket(kit::kAfInet, kit::kSockDgram, 0);
  ASSERT_GE(s, 0);
  kit::sockaddr_in to{};
  to.sin_family = kit::kAfInet;
  to.sin_port = kit::htons(9);
  std::memcpy(&to.sin_addr.s_addr, kServer, 4);
  EXPECT_EQ(kit::sendto(s, "x", 1, 0, reinterpret_cast<kit::sockaddr*>(&to), sizeof to), 1);
  kit::closesocket(s);
  auto arp = std::find_if(frames_out.begin(), frames_out.end(),
                          [](const Bytes& f) { return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06; });
  ASSERT_NE(arp, frames_out.end());
  // The sender's IP address sits 14 bytes into the ARP body, which itself starts at byte 14.
  EXPECT_EQ(Bytes(arp->begin() + 28, arp->begin() + 32), Ip(kOffered));
  // The renewal at T1 names the address.
  Housekeep(leased + 41 * vb::kSec);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].type(), 3);
  EXPECT_EQ(sent[0].ciaddr(), Ip(kOffered));
  EXPECT_EQ(sent[0].options.at(50), Ip(kOffered));
  EXPECT_EQ(Ip(Local().ip), Ip(kOffered));
}

TEST_F(DhcpClient, ReleaseNamesTheServerAndTheAddress) {
  EXPECT_EQ(DHCPrelease(0), -1);  // no lease
  Serve();
  ASSERT_GT(DHCPget(0, 0), 0);
  sent.clear();
  EXPECT_EQ(DHCPrelease(0), 0);
  ASSERT_EQ(Types(), (std::vector<int>{7}));
  // 240 bytes up to the cookie, 3 for the message type, 6 for the server's address and 1 for the
  // end mark.
  EXPECT_EQ(sent[0].bootp.size(), 250u);
  EXPECT_EQ(sent[0].options.at(54), Ip(kServer));
  EXPECT_EQ(sent[0].ciaddr(), Ip(kOffered));
}

TEST_F(DhcpClient, HostNameOption) {
  // A configured name wins even with the default enabled. An empty name falls back to the default
  // or, with that off, leaves the option out.
  struct Case {
    const char* name;
    int16_t use_default;
    const char* sent;  // nullptr: no option 12
  } cases[] = {{"", 1, "molven_0a:1b:2c"}, {"plant-7", 1, "plant-7"}, {"", 0, nullptr}};
  for (const Case& c : cases) {
    sent.clear();
    std::strcpy(DHCP_HostName, c.name);
    bDhcpUseDefaultHostName = c.use_default;
    server = [](const Sent&) { return Bytes{}; };
    // The silent server lets each attempt fail without a lease, so the next case starts with a
    // discovery again.
    DHCPget(0, 0);
    ASSERT_FALSE(sent.empty());
    if (c.sent)
      EXPECT_EQ(sent[0].options.at(12), Bytes(c.sent, c.sent + std::strlen(c.sent))) << c.name;
    else
      EXPECT_FALSE(sent[0].options.count(12));
  }
}

}  // namespace
