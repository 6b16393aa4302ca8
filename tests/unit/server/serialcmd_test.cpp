#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/eeprom.h"
#include "platform/board.h"
#include "platform/devices/eeprom.h"
#include "platform/rom_board.h"
#include "server/bridge.h"
#include "server/comport.h"
#include "server/port10k.h"
#include "server/socktab.h"
#include "tests/unit/server/kit_peer.h"

namespace {

// Fake drivers behind the server's call pointers: every call is logged.
std::string g_log;
void log_call(const std::string& what, int port) { g_log += (g_log.empty() ? "" : " ") + what + std::to_string(port); }

template <int P>
struct Fake {
  static int baud(uint32_t b) {
    log_call("baud", P);
    g_log += '=';
    g_log += std::to_string(b);
    return b > 921600 ? -13 : 0;
  }
  static int format(int d, int p, int s) {
    log_call("fmt", P);
    g_log += '=';
    g_log += std::to_string(d) + "," + std::to_string(p) + "," + std::to_string(s);
    return 0;
  }
  static void rts_on() { log_call("rts+", P); }
  static void rts_off() { log_call("rts-", P); }
  static void dtr_on() { log_call("dtr+", P); }
  static void dtr_off() { log_call("dtr-", P); }
  static int cts() { return 1; }
  static void cts_mode(int m) {
    log_call("ctsmode", P);
    g_log += '=';
    g_log += std::to_string(m);
  }
  static void rts_mode(int m) {
    log_call("rtsmode", P);
    g_log += '=';
    g_log += std::to_string(m);
  }
  static int fifo(int level) {
    log_call("fifo", P);
    g_log += '=';
    g_log += std::to_string(level);
    if (P > 0) TriggerLevel[P - 1] = int16_t(level);
    return 0;
  }
  static int msr() { return 0xB0 + P; }
  static int clear() {
    log_call("clear", P);
    return 0;
  }
  static void clear_tx() { log_call("cleartx", P); }
};

#define FAKE_TABLE(type, fn)                                                                   \
  const type fn##_table[9] = {Fake<0>::fn, Fake<1>::fn, Fake<2>::fn, Fake<3>::fn, Fake<4>::fn, \
                              Fake<5>::fn, Fake<6>::fn, Fake<7>::fn, Fake<8>::fn}
FAKE_TABLE(ComBaudFn, baud);
FAKE_TABLE(ComFormatFn, format);
FAKE_TABLE(ComVoidFn, rts_on);
FAKE_TABLE(ComVoidFn, rts_off);
FAKE_TABLE(ComVoidFn, dtr_on);
FAKE_TABLE(ComVoidFn, dtr_off);
FAKE_TABLE(ComIntFn, cts);
FAKE_TABLE(ComVoidArgFn, cts_mode);
FAKE_TABLE(ComVoidArgFn, rts_mode);
FAKE_TABLE(ComIntArgFn, fifo);
FAKE_TABLE(ComIntFn, msr);
FAKE_TABLE(ComIntFn, clear);
FAKE_TABLE(ComVoidFn, clear_tx);

struct CommandFixture : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  vb::Eeprom24& chip = board.add_device<vb::Eeprom24>("");
  KitPeer client;

  // The saved ComSetting of a port: the 8 bytes at 16 x (port - 1) of block 0.
  std::string saved_record(int port) {
    return std::string(reinterpret_cast<char*>(chip.bytes().data()) + 16 * (port - 1), 8);
  }
  std::string record_of(uint32_t baud, int d, int p, int s) {
    uint8_t r[8] = {uint8_t(baud), uint8_t(baud >> 8), uint8_t(baud >> 16), uint8_t(baud >> 24),
                    uint8_t(d),    uint8_t(p),         uint8_t(s),          0};
    for (int i = 0; i < 7; ++i) r[7] = uint8_t(r[7] + r[i]);
    return std::string(reinterpret_cast<char*>(r), 8);
  }

  void SetUp() override {
    rom.power_up();
    _EE_Init(128, 26, 3, 2, 1);
    ASSERT_TRUE(client.open());
    int s = client.kit_socket;
    SocketType[s] = 2;
    TcpPortIdx[s] = 0;
    sst[s].flag = 1;
    port_no = 4;
    EchoMode = 0;
    EndChar = 0;
    g_log.clear();
    for (int i = 0; i < kMaxPorts; ++i) {
      ComData[i] = ComSetting{9600, 8, 0, 1, 0};
      ComPortOpen[i] = 0;
      ComPortBufferedDataSize[i] = 1460;
      MaxComToTcpSize[i] = 1460;
      ComPortBufferedDataTimeoutMode[i] = 0;
      ulComPortBufferedDataTimeout[i] = 7;
      TriggerLevel[i] = i < 2 ? 1 : 8;
    }
    _SetBaudrate_ = baud_table;
    _SetDataFormat_ = format_table;
    _SetRtsActive_ = rts_on_table;
    _SetRtsInactive_ = rts_off_table;
    _SetDtrActive_ = dtr_on_table;
    _SetDtrInactive_ = dtr_off_table;
    _GetCtsStatus_ = cts_table;
    _SetCtsControlMode_ = cts_mode_table;
    _SetRtsControlMode_ = rts_mode_table;
    _SetComFifoTriggerLevel_ = fifo_table;
    _GetMSR_ = msr_table;
    _ClearCom_ = clear_table;
    _ClearTxBuffer_ = clear_tx_table;
  }
  void TearDown() override {
    SocketType[client.kit_socket] = 0;
    sst[client.kit_socket].flag = 0;
    client.close();
    port_no = 0;
  }

  std::string run(const std::string& text) {
    char buf[64] = {};
    std::memcpy(buf, text.data(), text.size());
    CmdPacket p{int16_t(client.kit_socket), int16_t(text.size()), buf};
    TalmPort10000Cmd(&p);
    return client.read();
  }
};

struct CommandCase {
  const char* text;
  const char* reply;
  const char* calls;
};

TEST_F(CommandFixture, RepliesAndDriverCalls) {
  const CommandCase cases[] = {
      {"023115200", "OK", "baud3=115200"},
      {"0239600", "OK", "baud3=9600"},  // unchanged: the driver is called all the same
      {"023115201", "ERROR", ""},
      {"0232", "ERROR", ""},
      {"023", "ERROR", ""},
      {"0318N1", "OK", "fmt1=8,0,1"},
      {"0318M1", "ERROR", ""},  // mark on a processor channel
      {"0338M1", "OK", "fmt3=8,3,1"},
      {"0315N1", "ERROR", ""},
      {"0335s2", "OK", "fmt3=5,4,2"},
      {"0338X1", "ERROR", ""},
      {"0338N3", "ERROR", ""},
      {"0338N", "ERROR", ""},
      {"0531", "OK", "rts+3"},
      {"0530", "OK", "rts-3"},
      {"053", "OK", "rts+3"},
      {"05410", "OK", "rts+4 dtr-4"},
      {"05417", "ERROR", "rts+4"},  // RTS is already set
      {"092", "27", ""},
      {"092150", "2150", ""},
      {"1639", "9600,5,S,2", ""},
      {"2731", "OK", ""},
      {"273", "ERROR", ""},
      {"28121", "100", "ctsmode1=2 rtsmode1=1"},
      {"2812", "100", ""},
      {"293", "CTS3=1", ""},
      {"3134", "34", "fifo3=4"},
      {"3135", "34", ""},
      {"3134", "34", ""},  // the level it has
      {"3138", "38", "fifo3=8"},
      {"323100", "3100", ""},
      {"32332000", "3100", ""},
      {"3230\r", "30", ""},
      {"35311", "OK", "cleartx3 clear3"},
      {"35301", "OK", "clear3"},
      {"3531", "ERROR", ""},
      {"373", "MSR3=B3", ""},
  };
  for (const auto& c : cases) {
    g_log.clear();
    EXPECT_EQ(run(c.text), c.reply) << c.text;
    EXPECT_EQ(g_log, c.calls) << c.text;
  }
}

TEST_F(CommandFixture, PortsBeyondThePortCountAnswerError) {
  const char* commands[] = {"025115200", "0358N1", "0651200", "0758N1", "0551", "095",   "165",
                            "2751",      "2851",   "295",     "315",    "325",  "35511", "375"};
  for (const char* text : commands) {
    g_log.clear();
    EXPECT_EQ(run(text), "ERROR") << text;
    EXPECT_EQ(g_log, "") << text;
  }
  EXPECT_EQ(run("02:9600"), "ERROR");
  EXPECT_EQ(run("02a9600"), "ERROR");
}

TEST_F(CommandFixture, SettingsChangeComDataAndSaveOnlyOnChange) {
  const std::string erased(8, '\xFF');
  EXPECT_EQ(run("0213600"), "OK");
  EXPECT_EQ(ComData[0].baud, 3600u);
  EXPECT_EQ(ComPortOpen[0], 1);
  EXPECT_EQ(saved_record(1), erased) << "02 does not save";
  EXPECT_EQ(run("06119200"), "OK");
  EXPECT_EQ(saved_record(1), record_of(19200, 8, 0, 1));
  chip.bytes()[0] = 0x55;  // a save would overwrite this
  EXPECT_EQ(run("06119200"), "OK");
  EXPECT_EQ(uint8_t(chip.bytes()[0]), 0x55) << "unchanged: not saved again";
  EXPECT_EQ(run("0747O2"), "OK");
  EXPECT_EQ(saved_record(4), record_of(9600, 7, 2, 2));
  EXPECT_EQ(run("0347E1"), "OK");
  EXPECT_EQ(saved_record(4), record_of(9600, 7, 2, 2)) << "03 does not save";
  EXPECT_EQ(run("164"), "9600,7,E,1");
  EXPECT_EQ(run("161"), "19200,8,N,1");
}

// A save that the EEPROM does not take answers ERROR, as the address
// commands do; the port runs the new setting.
TEST_F(CommandFixture, SaveTheEepromRefusesAnswersError) {
  chip.set_absent(true);
  EXPECT_EQ(run("06119200"), "ERROR");
  EXPECT_EQ(ComData[0].baud, 19200u);
  EXPECT_EQ(run("0747O2"), "ERROR");
  EXPECT_EQ(ComData[3].data_bits, 7);
  EXPECT_EQ(run("0213600"), "OK") << "02 does not save";
  EXPECT_EQ(run("08192.168.0.9"), "ERROR");
  chip.set_absent(false);
  EXPECT_EQ(saved_record(1), std::string(8, '\xFF'));
  EXPECT_EQ(run("06138400"), "OK");
  EXPECT_EQ(saved_record(1), record_of(38400, 8, 0, 1));
}

TEST_F(CommandFixture, RefusedByTheDriverLeavesTheSettings) {
  _SetBaudrate_ = baud_table;
  EXPECT_EQ(run("063115200"), "OK");
  ComData[2].baud = 9600;
  // A driver that refuses the rate: nothing stored, nothing saved.
  static const ComBaudFn refuse[9] = {Fake<0>::baud, Fake<1>::baud, Fake<2>::baud, [](uint32_t) { return -13; },
                                      Fake<4>::baud, Fake<5>::baud, Fake<6>::baud, Fake<7>::baud,
                                      Fake<8>::baud};
  _SetBaudrate_ = refuse;
  std::string before = saved_record(3);
  EXPECT_EQ(run("06310"), "ERROR");
  EXPECT_EQ(ComData[2].baud, 9600u);
  EXPECT_EQ(saved_record(3), before);
}

TEST_F(CommandFixture, IdleTimeoutModes) {
  EXPECT_EQ(run("0920"), "20");
  EXPECT_EQ(ComPortBufferedDataTimeoutMode[1], 1);
  EXPECT_EQ(ulComPortBufferedDataTimeout[1], 0u) << "0 switches the idle rule off";
  std::string automatic = run("092A");
  EXPECT_EQ(ComPortBufferedDataTimeoutMode[1], 0);
  EXPECT_EQ(ulComPortBufferedDataTimeout[1], 3u) << "9600 baud on a port without FIFO";
  EXPECT_EQ(automatic, "23");
  EXPECT_EQ(run("09225"), "225");
  EXPECT_EQ(run("092-1"), "23");
  EXPECT_EQ(ComPortBufferedDataTimeoutMode[1], 0);
}

TEST_F(CommandFixture, ClearDropsTheGatheredBytes) {
  ResponseIdx[2] = 17;
  EXPECT_EQ(run("35310"), "OK");
  EXPECT_EQ(ResponseIdx[2], 17);
  EXPECT_EQ(run("35301"), "OK");
  EXPECT_EQ(ResponseIdx[2], 0);
}

TEST_F(CommandFixture, ReplyFrameWithEchoAndTerminator) {
  EchoMode = 1;
  EndChar = 1;
  std::strcpy(EndStr, "\r\n");
  EXPECT_EQ(run("293"), "29CTS3=1\r\n");
  EXPECT_EQ(run("023115200"), "02OK\r\n");
}

}  // namespace
