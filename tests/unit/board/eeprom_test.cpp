#include "board/eeprom.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/pio.h"
#include "platform/board.h"
#include "platform/devices/eeprom.h"
#include "platform/devices/pio.h"
#include "platform/host/statefile.h"
#include "platform/rom_board.h"

namespace {

struct EepromFixture : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  vb::Eeprom24& chip = board.add_device<vb::Eeprom24>("");

  void SetUp() override {
    rom.power_up();
    _EE_Init(128, 26, 3, 2, 1);
  }
  uint8_t& at(int block, int byte) { return chip.bytes()[block * 256 + byte]; }
  bool wp_high() { return board.pio().level(2); }
  // Writes through the firmware's bracket.
  int write(int block, int byte, const std::vector<uint8_t>& v) {
    EE_WriteEnable();
    int rc = EE_MultiWrite(block, byte, int(v.size()), v.data());
    EE_WriteProtect();
    return rc;
  }
};

TEST_F(EepromFixture, InitLeavesWriteProtectHigh) {
  EXPECT_TRUE(wp_high());
  EXPECT_EQ(EE_BlockNo, 64);
  EXPECT_EQ(EE_PageSize, 64);
}

TEST_F(EepromFixture, WriteThenReadRoundTrip) {
  std::vector<uint8_t> v = {1, 2, 3, 0x80, 0xFF, 0};
  ASSERT_EQ(write(3, 70, v), 0);
  EXPECT_TRUE(wp_high());
  EXPECT_EQ(chip.write_cycles(), 1);
  EXPECT_FALSE(chip.busy());  // EE_WriteProtect waited the cycle out
  uint8_t back[6] = {};
  ASSERT_EQ(EE_MultiRead(3, 70, 6, back), 0);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 6), v);
  EXPECT_EQ(EE_RandomRead(3, 73), 0x80);
  EXPECT_EQ(at(3, 70), 1);
}

TEST_F(EepromFixture, ReadRunsOnIntoTheNextBlock) {
  for (int i = 0; i < 5; ++i) at(i < 2 ? 0 : 1, i < 2 ? 254 + i : i - 2) = uint8_t(0x10 + i);
  uint8_t buf[5] = {};
  ASSERT_EQ(EE_MultiRead(0, 254, 5, buf), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(buf[i], 0x10 + i) << i;
}

TEST_F(EepromFixture, ReadRightAfterAWriteWaitsForTheBusyDevice) {
  EE_WriteEnable();
  ASSERT_EQ(EE_RandomWrite(0, 5, 0x42), 0);
  EXPECT_TRUE(chip.busy());
  EXPECT_EQ(EE_RandomRead(0, 5), 0x42);
  EXPECT_GT(WaitAckCount, 0);
  EE_WriteProtect();
  EXPECT_TRUE(wp_high());
}

TEST_F(EepromFixture, ZeroCountReadTouchesNoBus) {
  board.trace_bus(true);
  EXPECT_EQ(EE_MultiRead(0, 0, 0, nullptr), 0);
  EXPECT_TRUE(board.bus_trace().empty());
}

TEST_F(EepromFixture, AbsentDeviceFailsEveryCallAfterAbout30ms) {
  chip.set_absent(true);
  uint8_t buf[4];
  struct Call {
    const char* name;
    int (*fn)(uint8_t*);
  };
  const Call calls[] = {
      {"MultiRead", [](uint8_t* b) { return EE_MultiRead(0, 0, 4, b); }},
      {"MultiWrite", [](uint8_t* b) { return EE_MultiWrite(0, 0, 4, b); }},
      {"RandomRead", [](uint8_t*) { return EE_RandomRead(0, 0); }},
      {"RandomWrite", [](uint8_t*) { return EE_RandomWrite(0, 0, 1); }},
  };
  for (auto& c : calls) {
    EE_WriteEnable();
    vb::Time t0 = board.now();
    EXPECT_EQ(c.fn(buf), -1) << c.name;
    double ms = double(board.now() - t0) / vb::kMs;
    EXPECT_GT(ms, 26) << c.name;
    EXPECT_LT(ms, 40) << c.name;
    EE_WriteProtect();
    EXPECT_TRUE(wp_high()) << c.name;
  }
}

TEST_F(EepromFixture, RecoversAfterAMissingAcknowledge) {
  at(2, 9) = 0x5C;
  chip.drop_acks(1);  // the select byte goes unanswered once: polled again
  EXPECT_EQ(EE_RandomRead(2, 9), 0x5C);
  EXPECT_EQ(WaitAckCount, 1);

  chip.drop_acks(1, 3);  // select, block, byte answered; the read select not
  EXPECT_EQ(EE_RandomRead(2, 9), 0xFF);
  EXPECT_EQ(EE_RandomRead(2, 9), 0x5C);

  chip.drop_acks(1, 1);  // the block byte unanswered: the transfer fails
  uint8_t b = 0;
  EXPECT_EQ(EE_MultiRead(2, 9, 1, &b), -1);
  ASSERT_EQ(EE_MultiRead(2, 9, 1, &b), 0);
  EXPECT_EQ(b, 0x5C);
}

TEST_F(EepromFixture, DataByteNotAcknowledgedFailsTheWrite) {
  chip.drop_acks(1, 4);  // the second data byte
  EXPECT_EQ(write(0, 32, {1, 2, 3}), -1);
  EXPECT_EQ(chip.write_cycles(), 0);
  EXPECT_EQ(at(0, 32), 0xFF);
  EXPECT_EQ(write(0, 32, {1, 2, 3}), 0);
  EXPECT_EQ(at(0, 34), 3);
}

TEST_F(EepromFixture, WriteWithWriteProtectHighIsNotStored) {
  uint8_t v[3] = {1, 2, 3};
  EXPECT_EQ(EE_MultiWrite(0, 16, 3, v), -1);  // no EE_WriteEnable
  EXPECT_EQ(chip.write_cycles(), 0);
  EXPECT_EQ(at(0, 16), 0xFF);
  // The device is back to idle for the next transfer.
  EXPECT_EQ(write(0, 16, {1, 2, 3}), 0);
  EXPECT_EQ(at(0, 18), 3);
}

TEST_F(EepromFixture, WriteAcrossAPageIsRefused) {
  EXPECT_EQ(write(0, 60, {1, 2, 3, 4, 5}), -1);
  EXPECT_EQ(chip.write_cycles(), 0);
  EXPECT_EQ(write(0, 60, {1, 2, 3, 4}), 0);
  EXPECT_EQ(at(0, 63), 4);
  EXPECT_EQ(at(0, 64), 0xFF);
}

// Raw bus sequences below the driver's checks.
TEST_F(EepromFixture, PageWriteWrapsInsideThePage) {
  EE_WriteEnable();
  ASSERT_EQ(EE_WAITREADY_AND_START(62, 1), 0);
  for (uint8_t v : {0xA1, 0xA2, 0xA3, 0xA4}) {
    EE_WRITEBYTE(v);
    ASSERT_EQ(EE_ReadAck(), 0);
  }
  EE_Stop();
  EE_WriteProtect();
  EXPECT_TRUE(chip.busy());
  board.run_until(board.now() + vb::Eeprom24::kWriteCycle);
  EXPECT_FALSE(chip.busy());
  EXPECT_EQ(at(1, 62), 0xA1);
  EXPECT_EQ(at(1, 63), 0xA2);
  EXPECT_EQ(at(1, 0), 0xA3);
  EXPECT_EQ(at(1, 1), 0xA4);
  EXPECT_EQ(at(1, 64), 0xFF);
}

TEST_F(EepromFixture, StartAndStopAreRecognisedInAnyPhase) {
  EE_WriteEnable();
  ASSERT_EQ(EE_WAITREADY_AND_START(10, 0), 0);
  EE_WRITEBYTE(0x33);
  ASSERT_EQ(EE_ReadAck(), 0);
  for (int bit : {1, 0, 1}) {  // part of a second data byte
    EE_BITWRITE(bit);
    EE_Clock(1);
    EE_Clock(0);
  }
  EE_Stop();  // mid-byte: the page write is dropped
  EXPECT_FALSE(chip.busy());
  EXPECT_EQ(at(0, 10), 0xFF);

  ASSERT_EQ(EE_WAITREADY_AND_START(11, 0), 0);
  EE_WRITEBYTE(0x44);
  ASSERT_EQ(EE_ReadAck(), 0);
  EE_Start();  // a start instead of the stop: nothing written either
  EE_Stop();
  EXPECT_FALSE(chip.busy());
  EXPECT_EQ(at(0, 11), 0xFF);
  EE_WriteProtect();

  at(0, 12) = 0x12;
  ASSERT_EQ(EE_WAITREADY_AND_START(0, 0), 0);
  EE_BITWRITE(1);  // half a select byte, then a read from the start
  EE_Clock(1);
  EE_Clock(0);
  EXPECT_EQ(EE_RandomRead(0, 12), 0x12);
  EXPECT_EQ(WaitAckCount, 0);
}

TEST_F(EepromFixture, OutOfRangeAddressesAreRefused) {
  uint8_t b[2];
  EXPECT_EQ(EE_MultiRead(64, 0, 1, b), -1);
  EXPECT_EQ(EE_MultiRead(0, 256, 1, b), -1);
  EXPECT_EQ(EE_RandomRead(-1, 0), -1);
  EXPECT_EQ(EE_RandomWrite(64, 0, 1), -1);
}

TEST_F(EepromFixture, OtherDevicesClockingTheSharedLineAreIgnored) {
  at(0, 0) = 0x11;
  // A display transfer: clock pulses on PIO26 with the data line idle.
  for (int i = 0; i < 40; ++i) ClockHighLow();
  EXPECT_EQ(EE_RandomRead(0, 0), 0x11);
  EXPECT_EQ(WaitAckCount, 0);
  for (int i = 0; i < 40; ++i) ClockHighLow();
  EXPECT_EQ(write(0, 1, {0x22}), 0);
  EXPECT_EQ(at(0, 1), 0x22);
  EXPECT_EQ(at(0, 0), 0x11);
}

// The image is in its file as soon as the driver has given the stop of a
// page write (before the write cycle ends), so a process that dies right
// after the firmware reported the store loses nothing.
TEST(EepromImage, SavedAsEachWriteCycleStarts) {
  char dir[] = "/tmp/eeprom-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/eeprom.bin";
  {
    vb::Board board;
    vb::Rom rom{board};
    rom.power_up();
    auto& chip = board.add_device<vb::Eeprom24>(path);
    EXPECT_FALSE(vb::read_file(path));  // nothing written yet
    _EE_Init(128, 26, 3, 2, 1);
    EE_WriteEnable();
    ASSERT_EQ(EE_RandomWrite(0, 248, 0x01), 0);
    ASSERT_TRUE(chip.busy());
    auto img = vb::read_file(path);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->size(), vb::Eeprom24::kSize);
    EXPECT_EQ((*img)[248], 0x01);
    EXPECT_EQ((*img)[249], 0xFF);
    EE_WriteProtect();
    // A cycle in progress at a flush completes.
    EE_WriteEnable();
    ASSERT_EQ(EE_RandomWrite(0, 249, 0x02), 0);
    chip.flush();
    EXPECT_EQ((*vb::read_file(path))[249], 0x02);
  }
  {
    vb::Board board;
    auto& chip = board.add_device<vb::Eeprom24>(path);
    EXPECT_EQ(chip.bytes()[248], 0x01);
    EXPECT_EQ(chip.bytes()[250], 0xFF);
  }
  std::string tmp = path + ".tmp";
  EXPECT_NE(access(tmp.c_str(), F_OK), 0);
  unlink(path.c_str());
  rmdir(dir);
}

// A chip without a state file is new: the maker's identity block is saved at
// once, readable by the firmware, and everything else stays erased.
TEST(EepromImage, NewImageTakesTheMakersIdentity) {
  char dir[] = "/tmp/eeprom-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/eeprom.bin";
  const std::array<uint8_t, 6> mac = {0x02, 0x5E, 0x10, 0x20, 0x30, 0x41};
  {
    vb::Board board;
    vb::Rom rom{board};
    rom.power_up();
    auto& chip = board.add_device<vb::Eeprom24>(path);
    ASSERT_TRUE(chip.is_new());
    chip.program_identity(mac);
    _EE_Init(128, 26, 3, 2, 1);
    uint8_t got[6] = {};
    IpErrno = 0;
    GetEid(got);
    EXPECT_EQ(IpErrno, 0);
    EXPECT_EQ(std::memcmp(got, mac.data(), 6), 0);
    uint8_t ip[4];
    GetIp(ip);
    EXPECT_EQ(IpErrno, 1);  // the IP address is still erased
  }
  {
    vb::Board board;
    auto& chip = board.add_device<vb::Eeprom24>(path);
    EXPECT_FALSE(chip.is_new());
    const auto& img = chip.bytes();
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), img.begin() + 7 * 256 + 212));
    EXPECT_EQ(img[7 * 256 + 229], 0xFE);  // bytes and check byte sum to 0xFF
    EXPECT_EQ(std::count(img.begin(), img.end(), 0xFF), long(img.size()) - 7);
  }
  EXPECT_FALSE(vb::Board().add_device<vb::Eeprom24>("").is_new());  // in memory
  unlink(path.c_str());
  rmdir(dir);
}

// --- block 7 ------------------------------------------------------------------

TEST_F(EepromFixture, GetIpValidatesTheCheckByte) {
  const uint8_t ip[4] = {0xC0, 0xA8, 0xFF, 0x01};
  std::memcpy(&at(7, 208), ip, 4);
  at(7, 222) = 0x97;
  IpErrno = 0xFFFF;
  uint8_t buf[4] = {};
  GetIp(buf);
  EXPECT_EQ(std::memcmp(buf, ip, 4), 0);
  EXPECT_EQ(IpErrno, 0xFFFE);
  at(7, 222) = 0x00;
  GetIp(buf);
  EXPECT_EQ(IpErrno & 1, 1);
  EXPECT_EQ(std::memcmp(buf, ip, 4), 0);  // the last bytes read
}

TEST_F(EepromFixture, IdentityWritersStoreCheckBytes) {
  struct Case {
    int (*set)(const void*);
    void (*get)(void*);
    std::vector<uint8_t> value;
    int pos, check_pos;
    uint8_t check;
    uint16_t bit;
  };
  const Case cases[] = {
      {SetIp, GetIp, {192, 168, 255, 1}, 208, 222, 0x97, 1},
      {SetMask, GetMask, {255, 255, 0, 0}, 218, 223, 0x01, 2},
      {SetGateway, GetGateway, {192, 168, 0, 1}, 224, 228, 0x96, 4},
      {SetEid, GetEid, {0x00, 0x0E, 0xC6, 0x12, 0x34, 0x56}, 212, 229, 0x8F, 8},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.pos);
    ASSERT_EQ(c.set(c.value.data()), 0);
    EXPECT_TRUE(wp_high());
    EXPECT_EQ(std::vector<uint8_t>(&at(7, c.pos), &at(7, c.pos) + c.value.size()), c.value);
    EXPECT_EQ(at(7, c.check_pos), c.check);
    IpErrno = c.bit;
    uint8_t buf[6] = {};
    c.get(buf);
    EXPECT_EQ(IpErrno, 0);
    EXPECT_EQ(std::memcmp(buf, c.value.data(), c.value.size()), 0);
  }
}

TEST_F(EepromFixture, IdentityReaderTreatsAFailedReadAsAMismatch) {
  // All-zero data with an erased (0xFF) check byte would pass a sum test.
  std::memset(&at(7, 208), 0, 4);
  at(7, 222) = 0xFF;
  uint8_t buf[4] = {};
  GetIp(buf);
  EXPECT_EQ(IpErrno & kIpErrIp, 0);  // a true match
  chip.set_absent(true);
  GetIp(buf);
  EXPECT_EQ(IpErrno & kIpErrIp, kIpErrIp);
}

TEST_F(EepromFixture, IdentityWriterReportsAFailedStore) {
  const uint8_t ip[4] = {10, 0, 0, 7};
  chip.set_absent(true);
  EXPECT_EQ(SetIp(ip), -1);
  EXPECT_TRUE(wp_high());
  chip.set_absent(false);
  EXPECT_EQ(SetIp(ip), 0);
}

}  // namespace
