/*
 * Feeds Modbus requests to the gateway and compares the reply bytes, the data tables, the stored
 * settings and the serial lines with what each request should cause. In the TCP tests request()
 * takes whole frames, which tcp() builds with their six-byte header, while reply() takes and
 * returns only the part from the unit id on. The serial uplink tests place a frame in a command
 * buffer instead and read the answer from the port. Requests change global tables and settings, so
 * the steps within a test build on each other.
 */
#include <random>

#include "fixture.h"

namespace {

using fake::bytes;

// The order matters: init() on an erased block makes the opened ports RTU gateways, so they are
// moved to the tunnel afterwards. With no gateway left, a test that wants forwarding has to enable
// a port itself.
struct Request : GatewayFixture {
  void SetUp() override {
    GatewayFixture::SetUp();
    init();
    allPortsInTunnel();
  }
};

// One exchange of a table-driven test. An exception reply is the unit, the function with its top
// bit set and the exception code, so a refused function 1 gives 0x81.
struct Case {
  const char* what;
  std::string request;  // from the unit id
  std::string reply;
};

// The first coil goes to the lowest bit of the first byte. Coils 1,0,1,1,0,0,0,0 give 1 + 4 + 8 =
// 0x0D, and the last two, 1,1, give 0x03 with the unused bits zero. At the table end, inputs 97 to
// 99 are 0,1,1 and give 0x06. Count 0 is a valid request with an empty answer, while 0x07D1 is
// 2001 and one too many.
TEST_F(Request, ReadCoilsAndDiscreteInputsPackBits) {
  const int coils[] = {1, 0, 1, 1, 0, 0, 0, 0, 1, 1};
  for (int i = 0; i < 10; ++i) iMemory_DO[i] = static_cast<uint8_t>(coils[i] * 7);  // any non-zero is on
  iMemory_DI[98] = 1;
  iMemory_DI[99] = 1;
  const Case cases[] = {
      {"ten coils", bytes({1, 1, 0, 0, 0, 10}), bytes({1, 1, 2, 0x0D, 0x03})},
      {"one coil", bytes({1, 1, 0, 2, 0, 1}), bytes({1, 1, 1, 0x01})},
      {"none", bytes({1, 1, 0, 0, 0, 0}), bytes({1, 1, 0})},
      {"table end", bytes({1, 2, 0, 97, 0, 3}), bytes({1, 2, 1, 0x06})},
      {"past the end", bytes({1, 2, 0, 98, 0, 3}), bytes({1, 0x82, 2})},
      {"start past the end", bytes({1, 1, 0xFF, 0xFF, 0, 1}), bytes({1, 0x81, 2})},
      {"above 2000", bytes({1, 1, 0, 0, 0x07, 0xD1}), bytes({1, 0x81, 3})},
      {"short", bytes({1, 1, 0, 0, 0}), bytes({1, 0x81, 3})},
  };
  for (const auto& c : cases) EXPECT_EQ(reply(c.request), c.reply) << c.what;
}

// Registers are signed in memory but travel as plain 16-bit patterns, so -2 is sent as 0xFF 0xFE.
// A request longer than its function needs is refused with code 3, just like a count that is too
// high.
TEST_F(Request, ReadRegistersHighByteFirst) {
  iMemory_AO[0] = 0x1234;
  iMemory_AO[1] = -2;
  iMemory_AI[99] = 0x00AB;
  const Case cases[] = {
      {"holding", bytes({1, 3, 0, 0, 0, 2}), bytes({1, 3, 4, 0x12, 0x34, 0xFF, 0xFE})},
      {"count 0", bytes({1, 3, 0, 0, 0, 0}), bytes({1, 3, 0})},
      {"input, last", bytes({1, 4, 0, 99, 0, 1}), bytes({1, 4, 2, 0x00, 0xAB})},
      {"input, past the end", bytes({1, 4, 0, 99, 0, 2}), bytes({1, 0x84, 2})},
      {"above 125", bytes({1, 3, 0, 0, 0, 126}), bytes({1, 0x83, 3})},
      {"long", bytes({1, 3, 0, 0, 0, 1, 0}), bytes({1, 0x83, 3})},
  };
  for (const auto& c : cases) EXPECT_EQ(reply(c.request), c.reply) << c.what;
}

// Only the high byte of the value decides about the coil: 0x0100 switches it on and 0x00FF
// switches it off. The reply repeats the request as it came, even for values other than 0xFF00 and
// 0.
TEST_F(Request, WriteSingleCoilAndRegister) {
  const struct {
    int value;
    uint8_t coil;
  } coilValues[] = {{0xFF00, 1}, {0x0000, 0}, {0x0100, 1}, {0x00FF, 0}};
  for (auto v : coilValues) {
    std::string req = bytes({1, 5, 0, 9, v.value >> 8, v.value & 0xFF});
    EXPECT_EQ(reply(req), req);
    EXPECT_EQ(iMemory_DO[9], v.coil) << v.value;
  }
  // The tables have 100 entries, so 99 is the last address and 100 the first that gets code 2.
  EXPECT_EQ(reply(bytes({1, 5, 0, 100, 0xFF, 0})), bytes({1, 0x85, 2}));
  std::string req = bytes({1, 6, 0, 99, 0x80, 0x01});
  EXPECT_EQ(reply(req), req);
  EXPECT_EQ(iMemory_AO[99], static_cast<int16_t>(0x8001));
  EXPECT_EQ(reply(bytes({1, 6, 0, 100, 0, 1})), bytes({1, 0x86, 2}));
}

// The top address 0xFFFF lies past every table: no write wraps to the
// element before it.
TEST_F(Request, WritesAtTheTopAddressAreRefused) {
  // In 16 bits 0xFFFF + 1 becomes 0, which would pass a check of the end address, and read as a
  // signed index 0xFFFF is -1. Each function that takes an address is tried, since each could make
  // the mistake on its own.
  const Case cases[] = {
      {"coil", bytes({1, 5, 0xFF, 0xFF, 0xFF, 0}), bytes({1, 0x85, 2})},
      {"register", bytes({1, 6, 0xFF, 0xFF, 0xFF, 0xFF}), bytes({1, 0x86, 2})},
      {"coils", bytes({1, 15, 0xFF, 0xFF, 0, 1, 1, 1}), bytes({1, 0x8F, 2})},
      {"registers", bytes({1, 16, 0xFF, 0xFF, 0, 1, 2, 0xFF, 0xFF}), bytes({1, 0x90, 2})},
      {"read coils", bytes({1, 1, 0xFF, 0xFF, 0, 1}), bytes({1, 0x81, 2})},
      {"read registers", bytes({1, 3, 0xFF, 0xFF, 0, 1}), bytes({1, 0x83, 2})},
  };
  for (const auto& c : cases) EXPECT_EQ(reply(c.request), c.reply) << c.what;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(iMemory_DO[i], 0) << i;
    EXPECT_EQ(iMemory_AO[i], 0) << i;
  }
}

// Coils unpack from the lowest bit: 0xCD gives 1,0,1,1,0,0,1,1 for coils 3 to 10, and 0x01 gives
// 1,0 for coils 11 and 12. The reply holds only the address and the count, not the data.
TEST_F(Request, WriteMultipleCoilsAndRegisters) {
  EXPECT_EQ(reply(bytes({1, 15, 0, 3, 0, 10, 2, 0xCD, 0x01})), bytes({1, 15, 0, 3, 0, 10}));
  const int expect[] = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(iMemory_DO[3 + i], expect[i]) << i;
  EXPECT_EQ(reply(bytes({1, 16, 0, 98, 0, 2, 4, 0xAB, 0xCD, 0, 7})), bytes({1, 16, 0, 98, 0, 2}));
  EXPECT_EQ(iMemory_AO[98], static_cast<int16_t>(0xABCD));
  EXPECT_EQ(iMemory_AO[99], 7);
  // Ten coils need two data bytes and one register needs two, so other byte counts get code 3.
  // 0x07B1 is 1969 coils, one above the limit, and its byte count 0xF7 = 247 is the right one for
  // that number, which leaves the count itself as the reason. Starting at 99, two elements would
  // end at 101 and get code 2.
  const Case errors[] = {
      {"coils, byte count disagrees", bytes({1, 15, 0, 0, 0, 10, 1, 0xFF}), bytes({1, 0x8F, 3})},
      {"coils, data missing", bytes({1, 15, 0, 0, 0, 10, 2, 0xFF}), bytes({1, 0x8F, 3})},
      {"coils, above 1968", bytes({1, 15, 0, 0, 0x07, 0xB1, 0xF7}), bytes({1, 0x8F, 3})},
      {"coils, past the end", bytes({1, 15, 0, 99, 0, 2, 1, 3}), bytes({1, 0x8F, 2})},
      {"registers, byte count disagrees", bytes({1, 16, 0, 0, 0, 1, 4, 0, 1}), bytes({1, 0x90, 3})},
      {"registers, above 123", bytes({1, 16, 0, 0, 0, 124, 248}), bytes({1, 0x90, 3})},
      {"registers, past the end", bytes({1, 16, 0, 99, 0, 2, 4, 0, 1, 0, 2}), bytes({1, 0x90, 2})},
  };
  // These two elements are targets of refused requests that carry non-zero data for them, so a
  // write made before the checks were through would show.
  iMemory_DO[99] = 0;
  iMemory_AO[0] = 0;
  for (const auto& c : errors) EXPECT_EQ(reply(c.request), c.reply) << c.what;
  EXPECT_EQ(iMemory_DO[99], 0) << "a refused write touches nothing";
  EXPECT_EQ(iMemory_AO[0], 0);
}

// The reply takes over the transaction number of the request. Its length field counts what follows
// the header: unit, function, byte count and two data bytes make 5.
TEST_F(Request, UnknownFunctionAndHeaderOfTheReply) {
  EXPECT_EQ(reply(bytes({1, 7})), bytes({1, 0x87, 1}));
  std::string r = request(tcp(0xBEEF, bytes({1, 3, 0, 0, 0, 1})));
  EXPECT_EQ(r.substr(0, 6), bytes({0xBE, 0xEF, 0, 0, 0, 5}));
}

// Three frames arrive in one read. The middle one is refused, and that must neither stop the
// frames behind it nor change the order of the answers.
TEST_F(Request, PipelinedFramesEachAnsweredInOneSend) {
  iMemory_AO[0] = 5;
  std::string read = tcp(1, bytes({1, 3, 0, 0, 0, 1})) + tcp(2, bytes({1, 7})) + tcp(3, bytes({1, 3, 0, 0, 0, 2}));
  std::string r = request(read);
  EXPECT_EQ(r, tcp(1, bytes({1, 3, 2, 0, 5})) + tcp(2, bytes({1, 0x87, 1})) + tcp(3, bytes({1, 3, 4, 0, 5, 0, 0})));
}

// Cuts two 12-byte frames at every position from 1 to 23, inside the header, inside the data and
// between the frames. The first writes 42 and the second reads it back, so each cut must give the
// 12-byte echo and an 11-byte read reply.
TEST_F(Request, SplitFrameWaitsForItsLength) {
  std::string frame = tcp(9, bytes({1, 6, 0, 1, 0, 42})) + tcp(10, bytes({1, 3, 0, 1, 0, 1}));
  for (size_t cut = 1; cut < frame.size(); ++cut) {
    // Without this reset the 42 of the round before would hide a write that got lost.
    iMemory_AO[1] = 0;
    std::string r = request(frame.substr(0, cut));
    r += request(frame.substr(cut));
    EXPECT_EQ(r.size(), 12u + 11u) << cut;
    EXPECT_EQ(iMemory_AO[1], 42) << cut;
  }
  // The header announces two bytes but only one is there, so nothing is answered and the seven
  // bytes wait for the rest.
  EXPECT_EQ(request(tcp(1, bytes({1, 3})).substr(0, 7)), "");
  Port502Start(peer.socket);  // a new connection on the socket drops the partial request
  EXPECT_EQ(request(tcp(2, bytes({1, 3, 0, 1, 0, 1}))), tcp(2, bytes({1, 3, 2, 0, 42})));
}

// One reply is 6 header bytes, 3 bytes up to the byte count and 200 data bytes. The total of 1672
// bytes must arrive complete, and the transaction number at each multiple of 209 proves that none
// was lost, doubled or reordered.
TEST_F(Request, ManyRepliesOverflowIntoSeveralSends) {
  std::string read;
  for (int i = 0; i < 8; ++i) read += tcp(i, bytes({1, 3, 0, 0, 0, 100}));  // 8 x 209 bytes
  std::string r = request(read);
  ASSERT_EQ(r.size(), 8u * 209u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.substr(209 * i, 2), bytes({0, i})) << i;
}

// A unit that is not the gateway's own gets no answer from it: without a gateway port the frame is
// dropped, otherwise it goes to the port that serves the unit. With ten stations per port the
// first gateway, COM2, takes units up to 10, including 0, and the second, COM4, takes 11 to 20.
// Unit 25 is beyond both and is dropped.
TEST_F(Request, ForeignUnitIsDroppedOrForwardedWhole) {
  EXPECT_EQ(request(tcp(1, bytes({0xFF, 3, 0, 0, 0, 1}))), "");
  EXPECT_EQ(request(tcp(1, bytes({2, 3, 0, 0, 0, 1}))), "");
  ASSERT_EQ(Set_COMEnableMode(2, COM_ModbusRTU_Gateway), 0);
  ASSERT_EQ(Set_COMEnableMode(4, COM_ModbusRTU_Gateway), 0);
  ASSERT_EQ(Set_StationPerCOMPort(10), 0);
  const struct { int unit, port; } routes[] = {{15, 4}, {0, 2}, {10, 2}, {11, 4}, {25, 0}};
  for (auto r : routes) {
    // Freeing the slots before each route lets slot 0 be the expected one every time.
    std::memset(mtModbusPort[2].iStatus, 0, sizeof mtModbusPort[2].iStatus);
    std::memset(mtModbusPort[4].iStatus, 0, sizeof mtModbusPort[4].iStatus);
    std::string fwd = tcp(7, bytes({r.unit, 3, 0, 0, 0, 1}));
    std::string next = tcp(8, bytes({1, 3, 0, 0, 0, 1}));
    // The second frame is for the local unit 1. Its answer shows that forwarding used up exactly
    // the first frame and that reading went on behind it.
    EXPECT_EQ(request(fwd + next), tcp(8, bytes({1, 3, 2, 0, 0}))) << r.unit;
    for (int p : {2, 4}) {
      ModbusPortInfo& info = mtModbusPort[p];
      if (p != r.port) {
        EXPECT_EQ(info.iStatus[0], 0) << r.unit;
        continue;
      }
      EXPECT_EQ(info.iStatus[0], 1) << r.unit;
      // The length leaves out the six header bytes, although the buffer holds the frame with its
      // header.
      EXPECT_EQ(info.iLength[0], 6);
      EXPECT_EQ(info.iSocket[0], peer.socket);
      EXPECT_EQ(info.iUpLinkPort[0], 502);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(info.cCommandBuffer[0]), 12), fwd);
      EXPECT_EQ(info.cCommandBuffer[0][12], 0) << "nothing of the next frame";
    }
  }
}

// Unit 5 goes to COM3, the only gateway. With all four slots taken the request is dropped without
// a reply to the client, and only the debug port tells of it.
TEST_F(Request, NoFreeCommandBufferIsTraced) {
  ASSERT_EQ(Set_COMEnableMode(5, COM_Debug), 0);
  ASSERT_EQ(Set_COMEnableMode(3, COM_ModbusRTU_Gateway), 0);
  for (int k = 0; k < 4; ++k) mtModbusPort[3].iStatus[k] = 2;
  EXPECT_EQ(request(tcp(1, bytes({5, 3, 0, 0, 0, 1}))), "");
  EXPECT_NE(serialOut(5).find("(1) Pass Modbus request from Ethernet to COM3. No free Command-Buffer.\n\r"),
            std::string::npos);
  // The one free slot is not the one that the index names, so the search has to go on from there
  // to slot 2.
  mtModbusPort[3].iStatus[2] = 0;
  mtModbusPort[3].iIndex = 1;
  request(tcp(1, bytes({5, 3, 0, 0, 0, 1})));
  EXPECT_EQ(mtModbusPort[3].iStatus[2], 1);
  EXPECT_NE(serialOut(5).find("Use Command-Buffer[3][2]"), std::string::npos);
}

// The trace shows frames with their TCP header. The [05] in the response is its length field, and
// 001FH is the register value set above.
TEST_F(Request, TracesOnTheDebugPort) {
  ASSERT_EQ(Set_COMEnableMode(5, COM_Debug), 0);
  iMemory_AO[0] = 0x1F;
  request(tcp(1, bytes({1, 3, 0, 0, 0, 1})));
  std::string t = serialOut(5);
  EXPECT_NE(t.find("\n\r(0) Check modbus request from Ethernet\n\r    [00] [01] [00] [00] [00] [06] [01] [03] "),
            std::string::npos);
  EXPECT_NE(t.find("Response to Ethernet\n\r    [00] [01] [00] [00] [00] [05] [01] [03] [02] [00] [1F] "),
            std::string::npos);
  EXPECT_NE(t.find("\n\rAO[00H]...==> 001FH 0000H "), std::string::npos);
}

// --- private function codes --------------------------------------------------

TEST_F(Request, DeviceCheckAnswersAnyUnit) {
  // 0x42 is not the gateway's Net ID, yet the request is answered and the reply keeps that unit.
  // The two bytes after the function are the challenge; with one of them missing the request gets
  // code 3.
  std::string a = reply(bytes({0x42, 0x13, 0x12, 0x34}));
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a.substr(0, 3), bytes({0x42, 0x13, 3}));
  EXPECT_EQ(reply(bytes({0x42, 0x13, 0x12, 0x34})), a) << "a fixed function of the challenge";
  EXPECT_NE(reply(bytes({0x42, 0x13, 0x12, 0x35})), a);
  EXPECT_EQ(reply(bytes({0x42, 0x13, 0x12})), bytes({0x42, 0x93, 3}));
}

TEST_F(Request, ConfigReportsVersionsAndIdentity) {
  EXPECT_EQ(reply(bytes({9, 0x6B, 0, 0})), bytes({9, 0x6B, 0, 0, 1, 7, 2, 11, 5, 26}));
  EXPECT_EQ(reply(bytes({9, 0x6B, 0, 2})), bytes({9, 0x6B, 0, 2, 1, 1, 14, 14, 7, 28}));
  EXPECT_EQ(reply(bytes({9, 0x6B, 0, 1})), bytes({9, 0x6B, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(reply(bytes({9, 0x6B, 0, 0, 0})), bytes({9, 0xEB, 4}));
  ASSERT_EQ(Set_COMEnableMode(3, COM_Debug), 0);
  // This sub-function answers with unit 1 and not with the 0x20 of the request, unlike the version
  // reads above, which keep the 9 they were sent.
  EXPECT_EQ(reply(bytes({0x20, 0x6B, 1})), bytes({1, 0x6B, 1, kOpenPorts, 0, 1, 255, 3, 1}));
  EXPECT_EQ(reply(bytes({1, 0x6B, 5})), bytes({1, 0xEB, 4}));
}

// A written value goes to the chip, is read back and only then becomes the running one. Each field
// is judged by itself, and 0xFF in the reply marks the one that failed.
TEST_F(Request, ConfigWritesNetIdAndStations) {
  EXPECT_EQ(reply(bytes({1, 0x6B, 2, 0, 17, 20, 0})), bytes({1, 0x6B, 2, 0, 17, 20, 0}));
  EXPECT_EQ(iModbusNetID, 17);
  EXPECT_EQ(iStationPerCOMPort, 20);
  EXPECT_EQ(block1()[2], 17);
  EXPECT_EQ(block1()[3], 20);
  // The new Net ID holds at once: the same connection is now answered as unit 17.
  EXPECT_EQ(reply(bytes({17, 3, 0, 0, 0, 1})), bytes({17, 3, 2, 0, 0}));
  // Stations 0 fails its read-back (the store rewrites 10) while the Net ID succeeds.
  EXPECT_EQ(reply(bytes({5, 0x6B, 2, 0, 18, 0, 0})), bytes({5, 0x6B, 2, 0, 18, 0xFF, 0}));
  EXPECT_EQ(iModbusNetID, 18);
  EXPECT_EQ(iStationPerCOMPort, 20);
  // Without the chip no read-back can match, so both fields are marked and the running Net ID
  // stays at 18.
  chip.set_absent(true);
  EXPECT_EQ(reply(bytes({5, 0x6B, 2, 0, 19, 30, 0})), bytes({5, 0x6B, 2, 0, 0xFF, 0xFF, 0}));
  EXPECT_EQ(iModbusNetID, 18);
}

// Builds the 14-byte write request of one port. Unlike register data, the baud rate and the
// timeout go low byte first: 19200 = 0x4B00 becomes 00 4B 00 00 and 1000 = 0x03E8 becomes E8 03.
// The mode lands at index 11 and the timeout at 12 and 13, which the tests rely on when they patch
// the echo.
std::string writePort(int port, uint32_t baud, int d, int p, int s, int mode, int timeout) {
  return bytes({1, 0x6B, 4, port, static_cast<int>(baud & 0xFF), static_cast<int>((baud >> 8) & 0xFF),
                static_cast<int>((baud >> 16) & 0xFF), static_cast<int>(baud >> 24), d, p, s, mode, timeout & 0xFF,
                (timeout >> 8) & 0xFF});
}

// A write has to reach four places: ComData, the stored block, the running port info and the line
// itself. ComData counts ports from 0, so COM3 is entry 2, while mtModbusPort and the block count
// from 1.
TEST_F(Request, ConfigReadsAndWritesAPort) {
  std::string w = writePort(3, 19200, 7, 1, 2, COM_ModbusRTU_Slave, 1000);
  EXPECT_EQ(reply(w), w);
  EXPECT_EQ(ComData[2].baud, 19200u);
  EXPECT_EQ(ComData[2].parity, 1);
  EXPECT_EQ(storedBaud(3), 19200u);
  EXPECT_EQ(block1()[12 + 4 * 3], COM_ModbusRTU_Slave);
  EXPECT_EQ(block1()[13 + 4 * 3] | (block1()[14 + 4 * 3] << 8), 1000);
  EXPECT_EQ(mtModbusPort[3].iTimeout, 1000);
  EXPECT_EQ(wire(3).settings, (vb::LineSettings{19200, 7, 'E', 2}));
  // The read reply has the layout of the write, so changing the sub-function from 4 to 3 gives the
  // expected bytes.
  std::string r = w;
  r[2] = 3;
  EXPECT_EQ(reply(bytes({1, 0x6B, 3, 3})), r);
  // Mode 7 is refused; 3855 ms fails its read-back: both are marked, nothing changes.
  std::string bad = writePort(3, 19200, 7, 1, 2, 7, 3855);
  std::string echo = bad;
  echo[11] = echo[12] = echo[13] = static_cast<char>(0xFF);
  EXPECT_EQ(reply(bad), echo);
  EXPECT_EQ(mtModbusPort[3].iMode, COM_ModbusRTU_Slave);
  EXPECT_EQ(mtModbusPort[3].iTimeout, 1000);
}

// Each port that a read gave new line settings runs them after the reply.
TEST_F(Request, ConfigOfTwoPortsInOneReadProgramsBoth) {
  std::string a = writePort(3, 19200, 7, 1, 2, COM_Talmer, 200);
  std::string b = writePort(4, 38400, 8, 2, 1, COM_Talmer, 200);
  EXPECT_EQ(request(tcp(1, a) + tcp(2, b)), tcp(1, a) + tcp(2, b));
  // Parity codes 1 and 2 reach the line as even and odd.
  EXPECT_EQ(wire(3).settings, (vb::LineSettings{19200, 7, 'E', 2}));
  EXPECT_EQ(wire(4).settings, (vb::LineSettings{38400, 8, 'O', 1}));
}

// Code 4 answers a wrong port or length, code 3 a line setting that the port cannot take. The
// limits depend on the port, which is why the high baud rate is tried on COM1 and six data bits on
// COM2.
TEST_F(Request, ConfigRefusesLineSettingsAndPorts) {
  const Case cases[] = {
      {"port 0", writePort(0, 9600, 8, 0, 1, 0, 200), bytes({1, 0xEB, 4})},
      {"port 9", bytes({1, 0x6B, 3, 9}), bytes({1, 0xEB, 4})},
      {"baud 0", writePort(2, 0, 8, 0, 1, 0, 200), bytes({1, 0xEB, 3})},
      {"COM1 above 115200", writePort(1, 230400, 8, 0, 1, 0, 200), bytes({1, 0xEB, 3})},
      {"COM2 six data bits", writePort(2, 9600, 6, 0, 1, 0, 200), bytes({1, 0xEB, 3})},
      {"parity 5", writePort(3, 9600, 8, 5, 1, 0, 200), bytes({1, 0xEB, 3})},
      {"stop bits 3", writePort(3, 9600, 8, 0, 3, 0, 200), bytes({1, 0xEB, 3})},
      {"short", writePort(3, 9600, 8, 0, 1, 0, 200).substr(0, 13), bytes({1, 0xEB, 4})},
  };
  for (const auto& c : cases) EXPECT_EQ(reply(c.request), c.reply) << c.what;
  EXPECT_EQ(ComData[1].baud, 115200u);
  // Erased memory reads as all ones, so this value shows that no refused request got as far as the
  // store.
  for (int p = 1; p <= 3; ++p) EXPECT_EQ(storedBaud(p), 0xFFFFFFFFu) << "never saved: " << p;
  // A port the server did not open is stored but not programmed.
  std::string w = writePort(6, 57600, 8, 0, 1, 0, 200);
  EXPECT_EQ(reply(w), w);
  EXPECT_EQ(ComData[5].baud, 57600u);
  EXPECT_EQ(storedBaud(6), 57600u);
}

// --- serial uplinks --------------------------------------------------------------

std::string serialRequest(GatewayFixture& f, int port, const std::string& frame) {
  ModbusPortInfo& info = mtModbusPort[port];
  // Six zero bytes stand where a TCP frame has its header, so the handler finds the unit id at the
  // same offset for both kinds. The length below counts them too.
  std::memset(info.cCommandBuffer[0], 0, 6);
  std::memcpy(info.cCommandBuffer[0] + 6, frame.data(), frame.size());
  ModbusRTURequest = {0, static_cast<int16_t>(frame.size() + 6), reinterpret_cast<char*>(info.cCommandBuffer[0])};
  // Drops earlier output of the port, so that the text returned at the end is the answer alone.
  f.serialOut(port);
  iEnableUpLinkPort = static_cast<int16_t>(port);
  TalmCmdModbus(&ModbusRTURequest);
  EXPECT_EQ(GatewayFixture::peer.drain(), "") << "nothing goes to a socket";
  // The uplink has to go back to TCP after the call, or the next answer to a socket would go to
  // the serial port.
  EXPECT_EQ(iEnableUpLinkPort, 502);
  return f.serialOut(port);
}

TEST_F(Request, RtuSlaveReplyCarriesTheCrc) {
  ASSERT_EQ(Set_COMEnableMode(3, COM_ModbusRTU_Slave), 0);
  iMemory_AO[0] = 0x0102;
  // The last two bytes are the CRC, low byte first. The TCP header does not appear on the line.
  EXPECT_EQ(serialRequest(*this, 3, bytes({1, 3, 0, 0, 0, 1})), bytes({1, 3, 2, 1, 2, 0x38, 0x15}));
}

TEST_F(Request, AsciiSlaveReplyInHexWithLrc) {
  ASSERT_EQ(Set_COMEnableMode(4, COM_ModbusASCII_Slave), 0);
  iMemory_AO[0] = 0x0A;
  // The check is the negated sum of the bytes: 01 + 03 + 02 + 00 + 0A = 0x10, which gives F0.
  EXPECT_EQ(serialRequest(*this, 4, bytes({1, 3, 0, 0, 0, 1})), ":010302000AF0\r\n");
}

TEST_F(Request, ConfigOnASlavePortRepliesThereAtTheOldRate) {
  ASSERT_EQ(Set_COMEnableMode(3, COM_ModbusRTU_Slave), 0);
  std::string w = writePort(3, 19200, 8, 0, 1, COM_ModbusRTU_Slave, 200);
  std::string out = serialRequest(*this, 3, w);
  EXPECT_EQ(out.substr(0, w.size()), w);
  // The two bytes behind the echo are the CRC of the RTU framing.
  EXPECT_EQ(out.size(), w.size() + 2);
  EXPECT_EQ(wire(3).settings.baud, 19200u);
  // Changing the port's own mode still answers on that port, in its framing.
  std::string toTunnel = writePort(3, 19200, 8, 0, 1, COM_Talmer, 200);
  EXPECT_EQ(serialRequest(*this, 3, toTunnel).substr(0, toTunnel.size()), toTunnel);
  EXPECT_EQ(mtModbusPort[3].iMode, COM_Talmer);
}

// --- robustness ------------------------------------------------------------------

TEST_F(Request, GarbageNeverTouchesMemoryOutsideTheTables) {
  std::mt19937 rng(1234);
  std::string read(1520, 0);
  for (int round = 0; round < 300; ++round) {
    for (auto& c : read) c = static_cast<char>(rng());
    int n = static_cast<int>(rng() % 1521);
    request(read.substr(0, n));
  }
  // Frames with valid headers and random contents, including lengths 0, 1 and 255.
  for (int round = 0; round < 2000; ++round) {
    std::string pdu(rng() % 256, 0);
    for (auto& c : pdu) c = static_cast<char>(rng());
    // Unit 1 is the gateway's own Net ID, so these frames reach the function handlers instead of
    // being dropped as foreign.
    if (!pdu.empty()) pdu[0] = 1;
    request(tcp(round, pdu));
  }
  EXPECT_EQ(request(""), "");
}

}  // namespace
