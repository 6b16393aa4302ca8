/*
 * Checks how the settings store moves values between global variables and a simulated EEPROM, down
 * to the single byte. Block 0 holds the running settings, the COM records and the start counter;
 * block 7 holds the network identity. The tests write or damage bytes directly in the chip's
 * memory, call the save or read routine, and compare both sides. Because the settings are globals,
 * the fixture starts each test from the factory values and restores the earlier ones at the end.
 * The identity reads can jump back to the start through setjmp, which a helper counts.
 */
#include "settings/eepsettings.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "board/eeprom.h"
#include "platform/board.h"
#include "platform/devices/eeprom.h"
#include "platform/rom_board.h"
#include "serial/com.h"

namespace {

// Every running value of the settings store, to put back after a test.
struct Snapshot {
  ComSetting com[kComPorts];
  char name[kModuleNameLen + 1];
  int16_t echo, udp, dhcp, opmode, broadcast, led;
  uint32_t system_timeout, socket_timeout;
  uint8_t end_char;
  char end_str[3];
  uint16_t resets;

  // Copies the globals one by one; a setting added here must be added to restore() too, or it
  // leaks from one test into the next. kFactory calls this during static initialisation, so it
  // relies on the settings already holding their initial values by then.
  static Snapshot take() {
    Snapshot s;
    std::memcpy(s.com, ComData, sizeof ComData);
    std::memcpy(s.name, ModuleName, sizeof ModuleName);
    s.echo = EchoMode, s.udp = bSupportUdp, s.dhcp = bUseDhcp, s.opmode = OpMode;
    s.broadcast = bAcceptBroadcast, s.led = bLedControl;
    s.system_timeout = ulSystemTimeout, s.socket_timeout = ulSocketTimeout;
    s.end_char = EndChar;
    std::memcpy(s.end_str, EndStr, sizeof EndStr);
    s.resets = ResetTimes;
    return s;
  }
  void restore() const {
    std::memcpy(ComData, com, sizeof ComData);
    std::memcpy(ModuleName, name, sizeof ModuleName);
    EchoMode = echo, bSupportUdp = udp, bUseDhcp = dhcp, OpMode = opmode;
    bAcceptBroadcast = broadcast, bLedControl = led;
    ulSystemTimeout = system_timeout, ulSocketTimeout = socket_timeout;
    EndChar = end_char;
    std::memcpy(EndStr, end_str, sizeof EndStr);
    ResetTimes = resets;
  }
};

// Taken before any test runs: the values of a fresh start.
const Snapshot kFactory = Snapshot::take();

// saved is taken at construction, before SetUp loads the factory values, so TearDown brings back
// what was there before the test.
struct SettingsFixture : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  vb::Eeprom24& chip = board.add_device<vb::Eeprom24>("");
  Snapshot saved = Snapshot::take();

  void SetUp() override {
    rom.power_up();
    _EE_Init(128, 26, 3, 2, 1);
    kFactory.restore();
  }
  void TearDown() override { saved.restore(); }
  uint8_t* block0() { return chip.bytes().data(); }
  // Blocks are 256 bytes, so block 7 starts at byte 1792 of the chip.
  uint8_t* block7() { return chip.bytes().data() + 7 * 256; }
  std::vector<uint8_t> bytes(int addr, int n) { return {block0() + addr, block0() + addr + n}; }
};

TEST_F(SettingsFixture, FactoryValues) {
  for (auto& c : ComData) {
    EXPECT_EQ(c.baud, 9600u);
    EXPECT_EQ(c.data_bits, 8);
    EXPECT_EQ(c.parity, 0);
    EXPECT_EQ(c.stop_bits, 1);
  }
  EXPECT_EQ(ModuleName[0], 0);
  EXPECT_EQ(EchoMode, 0);
  EXPECT_EQ(bSupportUdp, 2);
  EXPECT_EQ(bUseDhcp, 0);
  EXPECT_EQ(OpMode, 1);
  EXPECT_EQ(ulSystemTimeout, 0u);
  EXPECT_EQ(EndChar, 0);
  EXPECT_EQ(EndStr[0], 0);
  EXPECT_EQ(ulSocketTimeout, 86400000u);
  EXPECT_EQ(bAcceptBroadcast, 0);
  EXPECT_EQ(bLedControl, 1);
}

// One row per save/read pair: a value, its bytes in block 0, and a damage
// that makes the record invalid.
struct PairCase {
  const char* name;
  int (*save)();
  int (*read)();
  void (*set)(int which);  // 0: the value to save, 1: a sentinel
  bool (*holds)(int which);
  int addr;
  // The whole record in address order. The last byte is the one the damage test flips, so it must
  // be the check byte or the marker's high byte.
  std::vector<uint8_t> stored;
};

// Builds a row for an on/off setting that is stored as a two-byte marker, not as a number. The
// marker can't hold the value itself, so holds(0) expects 1 for anything nonzero: bAcceptBroadcast
// is saved as 5 and reads back as 1. The sentinel 0x1234 can't come from a read, which shows
// whether the read touched the variable.
#define MARKER_CASE(var, save, read, addr, value, b0, b1)                                                              \
  PairCase {                                                                                                           \
#var, save, read,                                                                                                  \
        [](int w) { var = w ? 0x1234 : (value); },                                                                     \
                                                [](int w) { return w ? var == 0x1234 : var == ((value) ? 1 : 0); },    \
                                                                                                                 addr, \
    {                                                                                                                  \
      b0, b1                                                                                                           \
    }                                                                                                                  \
  }

// In the rows that aren't markers, numbers are stored low byte first and the last byte is the
// complement of the sum of the bytes before it. For 60000 (0xEA60) that is 0x60 + 0xEA = 0x14A,
// low byte 0x4A, complement 0xB5.
const PairCase kPairs[] = {
    MARKER_CASE(OpMode, TalmSaveOpMode, TalmReadOpMode, 216, 0, 0xA5, 0x5A),
    MARKER_CASE(EchoMode, TalmSaveEchoMode, TalmReadEchoMode, 200, 1, 0x88, 0x77),
    MARKER_CASE(bAcceptBroadcast, TalmSaveAcceptBroadcast, TalmReadAcceptBroadcast, 252, 5, 0x88, 0x77),
    MARKER_CASE(bLedControl, TalmSaveLedControl, TalmReadLedControl, 254, 0, 0xA5, 0x5A),
    MARKER_CASE(bUseDhcp, TalmSaveUseDhcp, TalmReadUseDhcp, 205, 1, 0x88, 0x77),
    {"EndChar",
     TalmSaveEndChar,
     TalmReadEndChar,
     [](int w) { EndChar = w ? 0x55 : 0x0D; },
     [](int w) { return EndChar == (w ? 0x55 : 0x0D); },
     232,
     {0x0D, 0xF2}},
    {"ulSystemTimeout",
     TalmSaveSystemTimeout,
     TalmReadSystemTimeout,
     [](int w) { ulSystemTimeout = w ? 7 : 60000; },
     [](int w) { return ulSystemTimeout == (w ? 7u : 60000u); },
     219,
     {0x60, 0xEA, 0x00, 0x00, 0xB5}},
    {"ulSocketTimeout",
     TalmSaveSocketTimeout,
     TalmReadSocketTimeout,
     [](int w) { ulSocketTimeout = w ? 7 : 86400000; },
     [](int w) { return ulSocketTimeout == (w ? 7u : 86400000u); },
     235,
     {0x00, 0x5C, 0x26, 0x05, 0x78}},
    {"bSupportUdp",
     TalmSaveSupportUdp,
     TalmReadSupportUdp,
     [](int w) { bSupportUdp = w ? 9 : 1; },
     [](int w) { return bSupportUdp == (w ? 9 : 1); },
     202,
     {0x01, 0x00, 0xFE}},
    {"ModuleName",
     TalmSaveModuleName,
     TalmReadModuleName,
     [](int w) { std::strcpy(ModuleName, w ? "x" : "GATE-01"); },
     [](int w) { return std::string(ModuleName) == (w ? "x" : "GATE-01"); },
     184,
     {'G', 'A', 'T', 'E', '-', '0', '1', 0x50}},
};

TEST_F(SettingsFixture, SaveReadPairsAreByteExactAndFallBackOnDamage) {
  for (auto& c : kPairs) {
    SCOPED_TRACE(c.name);
    int n = int(c.stored.size());
    // With the block filled with 0xFF, a write outside the record shows up in the neighbouring
    // bytes checked below.
    std::memset(block0(), 0xFF, 256);
    c.set(0);
    EXPECT_EQ(c.save(), 0);
    EXPECT_EQ(bytes(c.addr, n), c.stored);
    EXPECT_EQ(block0()[c.addr + n], 0xFF);  // nothing beyond the record
    EXPECT_EQ(block0()[c.addr - 1], 0xFF);
    // The sentinel replaces the saved value, so holds(0) can pass only if the read really loaded
    // the record.
    c.set(1);
    EXPECT_EQ(c.read(), 0);
    EXPECT_TRUE(c.holds(0));
    block0()[c.addr + n - 1] ^= 0x10;  // the check byte, or the marker's high byte
    c.set(1);
    EXPECT_EQ(c.read(), -1);
    EXPECT_TRUE(c.holds(1));  // left as it was
    // Flipping the same bit again repairs the record.
    block0()[c.addr + n - 1] ^= 0x10;
    chip.set_absent(true);
    EXPECT_EQ(c.save(), -1) << "a save the EEPROM did not take";
    chip.set_absent(false);
  }
  chip.set_absent(true);
  EXPECT_EQ(TalmSaveComData(2), -1);
  EXPECT_EQ(WriteDefaultBaud(0), -1);
  chip.set_absent(false);
  EXPECT_EQ(TalmSaveComData(2), 0);
}

TEST_F(SettingsFixture, ErasedAndZeroBlocksGiveTheDefaults) {
  for (uint8_t fill : {uint8_t(0xFF), uint8_t(0x00)}) {
    SCOPED_TRACE(int(fill));
    std::memset(block0(), fill, 256);
    // Neither fill passes as a record: a zero byte would need the check byte 0xFF, and a 0xFF byte
    // would need 0x00.
    for (auto& c : kPairs) EXPECT_EQ(c.read(), -1) << c.name;
    kFactory.restore();
    ComData[2].baud = 1;  // proves TalmReadBaud puts the default back
    TalmReadSavedModeFromEep();
    EXPECT_EQ(TalmReadBaud(), 0);
    GetResetTimes();
    Snapshot now = Snapshot::take();
    EXPECT_EQ(std::memcmp(now.com, kFactory.com, sizeof now.com), 0);
    EXPECT_EQ(OpMode, 1);
    EXPECT_EQ(bSupportUdp, 2);
    EXPECT_EQ(ulSocketTimeout, 86400000u);
    EXPECT_EQ(bLedControl, 1);
    EXPECT_EQ(ResetTimes, 1);
    // The counter started again at 1 and was written back as 0x0001 followed by its complement
    // 0xFFFE, both low byte first.
    EXPECT_EQ(bytes(248, 4), (std::vector<uint8_t>{0x01, 0x00, 0xFE, 0xFF}));
  }
}

TEST_F(SettingsFixture, StartCounter) {
  struct Case {
    std::vector<uint8_t> stored;
    uint16_t resets;
    std::vector<uint8_t> written;
  };
  // A record is a 16-bit count and its complement. 5 with 0xFFFA is valid and becomes 6; 0xFFFF
  // with 0 is valid too and wraps to 0. A pair that doesn't match makes the count start at 1.
  const Case cases[] = {
      {{0x05, 0x00, 0xFA, 0xFF}, 6, {0x06, 0x00, 0xF9, 0xFF}},
      {{0xFF, 0xFF, 0x00, 0x00}, 0, {0x00, 0x00, 0xFF, 0xFF}},
      {{0x00, 0x00, 0xFF, 0xFF}, 1, {0x01, 0x00, 0xFE, 0xFF}},
      {{0x05, 0x00, 0xFB, 0xFF}, 1, {0x01, 0x00, 0xFE, 0xFF}},  // complement off by one bit
  };
  for (auto& c : cases) {
    std::memcpy(block0() + 248, c.stored.data(), 4);
    GetResetTimes();
    EXPECT_EQ(ResetTimes, c.resets);
    EXPECT_EQ(bytes(248, 4), c.written);
  }
  // With no chip to read, the count falls back to 1 as for a damaged record.
  chip.set_absent(true);
  GetResetTimes();
  EXPECT_EQ(ResetTimes, 1);
}

TEST_F(SettingsFixture, ComSettingRecords) {
  // Records lie 16 bytes apart, so index 2 starts at byte 32. The check byte here is the plain
  // sum, not its complement: 230400 is 0x00038400, and 0x84 + 0x03 + 7 + 2 + 2 = 0x92.
  ComData[2] = {230400, 7, 2, 2, 0};
  TalmSaveComData(2);
  EXPECT_EQ(bytes(32, 8), (std::vector<uint8_t>{0x00, 0x84, 0x03, 0x00, 7, 2, 2, 0x92}));
  WriteDefaultBaud(0);
  EXPECT_EQ(bytes(0, 8), (std::vector<uint8_t>{0x80, 0x25, 0x00, 0x00, 8, 0, 1, 0xAE}));
  EXPECT_EQ(block0()[8], 0xFF);

  struct Case {
    int index;
    uint32_t baud;
    bool valid;
  };
  // The accepted range depends on the port. Index 0 refuses 230400 while index 2 takes it, and
  // index 1 takes a rate of 2 while index 3 refuses 15 and takes 16.
  const Case cases[] = {
      {0, 115200, true},  {1, 2, true},  {0, 230400, false}, {2, 230400, true}, {7, 921600, true},
      {7, 921601, false}, {0, 1, false}, {5, 1, false},      {3, 16, true},     {3, 15, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "COM" << c.index + 1 << " " << c.baud);
    ComData[c.index] = {c.baud, 5, 1, 2, 0};
    TalmSaveComData(c.index);
    // Values that are neither the saved ones nor the defaults, so a read that leaves the entry
    // alone fails both checks.
    ComData[c.index] = {1234, 0, 0, 0, 0};
    TalmReadBaud();
    EXPECT_EQ(ComData[c.index].baud, c.valid ? c.baud : 9600u);
    EXPECT_EQ(ComData[c.index].data_bits, c.valid ? 5 : 8);
  }
  // A bad check byte, whatever the rate.
  ComData[4] = {19200, 8, 0, 1, 0};
  TalmSaveComData(4);
  // Byte 7 of the record for index 4 (4 * 16 = 64) is its check byte.
  block0()[64 + 7] ^= 1;
  TalmReadBaud();
  EXPECT_EQ(ComData[4].baud, 9600u);
  // 19200 is 0x4B00, so its low byte is 0x00; the default 9600 is 0x2580 and would have left 0x80
  // here.
  EXPECT_EQ(block0()[64], 0x00);  // nothing written back
}

TEST_F(SettingsFixture, EndStrFromEndChar) {
  struct Case {
    uint8_t end_char;
    const char* text;
  };
  // Codes 1 and 2 stand for the two-character endings; the other values tested are used as the
  // character itself, and 0 gives an empty string.
  const Case cases[] = {{1, "\r\n"}, {2, "\n\r"}, {0x0D, "\r"}, {0, ""}, {'#', "#"}};
  for (auto& c : cases) {
    // The filler proves that SetEndStr writes the terminator itself and clears the last byte even
    // for a short ending.
    std::memset(EndStr, 'z', sizeof EndStr);
    EndChar = c.end_char;
    SetEndStr();
    EXPECT_STREQ(EndStr, c.text) << int(c.end_char);
    EXPECT_EQ(EndStr[2], 0);
  }
  // Read at start, with EndStr built only when the read succeeds.
  EndChar = 2;
  TalmSaveEndChar();
  EndChar = 0;
  TalmReadSavedModeFromEep();
  EXPECT_STREQ(EndStr, "\n\r");
}

TEST_F(SettingsFixture, IdleTimeoutRule) {
  struct Case {
    uint32_t baud;
    int16_t level;
    uint32_t ms;
  };
  // The wait grows with a slower line and a higher trigger level: 12 ms at 9600 with level 8, 135
  // ms at 1200 with level 14. Rates above 115200 give 1 ms, and so does 0, which must not end in a
  // division by zero.
  const Case cases[] = {
      {9600, 8, 12}, {1200, 14, 135}, {115200, 1, 2}, {230400, 8, 1}, {921600, 14, 1}, {0, 8, 1},
  };
  // Snapshot doesn't cover TriggerLevel, so this test saves and restores it by hand.
  int16_t saved_level = TriggerLevel[3];
  for (auto& c : cases) {
    ComData[3].baud = c.baud;
    TriggerLevel[3] = c.level;
    EXPECT_EQ(SetDefaultBufferedDataTimeout(3), c.ms) << c.baud;
    EXPECT_EQ(ulComPortBufferedDataTimeout[3], c.ms);
  }
  TriggerLevel[3] = saved_level;
}

// --- network identity at start-up ---------------------------------------------

int g_restarts;

// A read that finds an unusable value replaces it and jumps to jumper. Control then comes out of
// setjmp with a nonzero result, and both reads run again from the top. The count is a global
// because a local changed after setjmp has no reliable value after the jump. The jump target is
// valid only until this function returns.
void start_up_reads(IpAndMask* host, IpAndMask* gateway) {
  g_restarts = 0;
  if (setjmp(jumper)) ++g_restarts;
  TalmReadIp(host);
  TalmReadGateway(gateway);
}

// Writes the bytes alone, with no check byte.
void put4(uint8_t* p, std::initializer_list<int> v) {
  for (int x : v) *p++ = uint8_t(x);
}

// No check bytes are stored here, yet the values are accepted: the reads judge the address, mask
// and gateway by their contents. The gateway has no mask of its own in these records and gets the
// host's.
TEST_F(SettingsFixture, UsableIdentityIsTakenAsStored) {
  put4(block7() + 208, {10, 1, 2, 3});
  put4(block7() + 218, {255, 255, 255, 0});
  put4(block7() + 224, {10, 1, 2, 254});
  IpAndMask host{}, gw{};
  start_up_reads(&host, &gw);
  EXPECT_EQ(g_restarts, 0);
  EXPECT_EQ(std::vector<uint8_t>(host.ip, host.ip + 4), (std::vector<uint8_t>{10, 1, 2, 3}));
  EXPECT_EQ(std::vector<uint8_t>(host.mask, host.mask + 4), (std::vector<uint8_t>{255, 255, 255, 0}));
  EXPECT_EQ(std::vector<uint8_t>(gw.ip, gw.ip + 4), (std::vector<uint8_t>{10, 1, 2, 254}));
  EXPECT_EQ(std::memcmp(gw.mask, host.mask, 4), 0);
}

TEST_F(SettingsFixture, UnusableIdentityIsReplacedAndStartUpRestarts) {
  put4(block7() + 208, {0, 0, 0, 0});
  put4(block7() + 218, {255, 255, 255, 255});
  put4(block7() + 224, {10, 0, 0, 1});
  IpAndMask host{}, gw{};
  start_up_reads(&host, &gw);
  EXPECT_EQ(g_restarts, 2);  // once for the address, once for the mask
  EXPECT_EQ(std::vector<uint8_t>(block7() + 208, block7() + 212), (std::vector<uint8_t>{192, 168, 255, 1}));
  // Byte 222 is the address's check byte, although the mask lies just before it: 192 + 168 + 255 +
  // 1 = 616 = 0x268, and the complement of 0x68 is 0x97.
  EXPECT_EQ(block7()[222], 0x97);
  EXPECT_EQ(std::vector<uint8_t>(block7() + 218, block7() + 222), (std::vector<uint8_t>{255, 255, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(host.ip, host.ip + 4), (std::vector<uint8_t>{192, 168, 255, 1}));
  EXPECT_EQ(std::vector<uint8_t>(gw.ip, gw.ip + 4), (std::vector<uint8_t>{10, 0, 0, 1}));
  // A fresh (erased) identity: all three defaults.
  std::memset(block7() + 200, 0xFF, 56);
  start_up_reads(&host, &gw);
  EXPECT_EQ(g_restarts, 3);
  EXPECT_EQ(std::vector<uint8_t>(gw.ip, gw.ip + 4), (std::vector<uint8_t>{192, 168, 0, 1}));
  EXPECT_EQ(block7()[228], 0x96);
}

// The defaults can't be written, so each pass would find the same bad value again. The reads
// remember which values have already caused a restart and then go on with the default in memory,
// which keeps start-up from looping.
TEST_F(SettingsFixture, EepromThatWillNotTakeTheDefaultsRestartsOncePerValue) {
  chip.set_absent(true);
  IpAndMask host{}, gw{};
  start_up_reads(&host, &gw);
  EXPECT_EQ(g_restarts, 3);
  EXPECT_EQ(std::vector<uint8_t>(host.ip, host.ip + 4), (std::vector<uint8_t>{192, 168, 255, 1}));
  EXPECT_EQ(std::vector<uint8_t>(host.mask, host.mask + 4), (std::vector<uint8_t>{255, 255, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(gw.ip, gw.ip + 4), (std::vector<uint8_t>{192, 168, 0, 1}));
  // Within the same run no value restarts again.
  start_up_reads(&host, &gw);
  EXPECT_EQ(g_restarts, 0);
  // Usable values clear that state.
  chip.set_absent(false);
  put4(block7() + 208, {10, 1, 2, 3});
  put4(block7() + 218, {255, 0, 0, 0});
  put4(block7() + 224, {10, 1, 2, 4});
  start_up_reads(&host, &gw);
  EXPECT_EQ(g_restarts, 0);
  put4(block7() + 208, {0, 0, 0, 0});
  start_up_reads(&host, &gw);
  // One restart shows that the usable address read before had cleared the memory of the earlier
  // failure.
  EXPECT_EQ(g_restarts, 1);
}

TEST_F(SettingsFixture, TextGetters) {
  put4(block7() + 208, {192, 168, 255, 1});
  block7()[222] = 0x97;
  const uint8_t mac[6] = {0x00, 0x0E, 0xC6, 0xAB, 0x0C, 0xFF};
  std::memcpy(block7() + 212, mac, 6);
  EXPECT_STREQ(GetIpFromEep(), "192.168.255.1");
  EXPECT_STREQ(GetMacFromEep(), "00:0e:c6:ab:0c:ff");
  EXPECT_STREQ(GetOsVer(), "1.3.5(2018/6/18)");
}

}  // namespace
