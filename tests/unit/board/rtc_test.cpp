// The clock calls against the three-wire clock model: register and burst
// transfers, the decoded date, the halt flag, the shared clock pin and the
// time kept across a restart.
#include "platform/devices/rtc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "board/board.h"
#include "platform/devices/eeprom.h"
#include "tests/unit/board/fixture.h"

namespace {

int64_t host_now = 1700000000;  // what the model takes as the host's clock
int64_t FakeClock() { return host_now; }

struct Rtc : ::testing::Test {
  boardtest::Bench bench;
  vb::ThreeWireRtc& rtc = bench.board.add_device<vb::ThreeWireRtc>(std::string(), FakeClock);
  void SetUp() override { _EE_Init(128, 26, 3, 2, 1); }  // makes the shared clock pin an output
};

const uint8_t kNewYearsEve[8] = {0x45, 0x59, 0x23, 0x31, 0x12, 0x07, 0x19, 0x00};

TEST_F(Rtc, BurstWriteThenDecodedRead) {
  WriteRTC_Burst(kNewYearsEve);
  TimeDate td;
  GetTimeDate(&td);
  EXPECT_EQ(td.year, 2019);
  EXPECT_EQ(td.month, 12);
  EXPECT_EQ(td.day, 31);
  EXPECT_EQ(td.weekday, 6);
  EXPECT_EQ(td.hour, 23);
  EXPECT_EQ(td.minute, 59);
  EXPECT_EQ(td.sec, 45);
  host_now += 20;  // the clock runs with the host's
  uint8_t r[8];
  ReadRTC_Burst(r);
  EXPECT_EQ(r[0], 0x05);
  EXPECT_EQ(r[3], 0x01);
  EXPECT_EQ(r[4], 0x01);
  EXPECT_EQ(r[5], 0x01);  // the day of the week moves on with the date
  EXPECT_EQ(r[6], 0x20);
}

TEST_F(Rtc, SingleRegistersAndTheHaltFlag) {
  WriteRTC_Burst(kNewYearsEve);
  WriteRTC(1, 0x30);
  uint16_t v = 0;
  ReadRTC(1, &v);
  EXPECT_EQ(v, 0x30);
  ReadRTC(2, &v);
  EXPECT_EQ(v, 0x23);
  WriteRTC(0, 0xC5);  // halted at 45 s
  host_now += 100;
  TimeDate td;
  GetTimeDate(&td);
  EXPECT_EQ(td.sec, 45);  // the halt flag is not part of the seconds
  EXPECT_EQ(td.minute, 30);
  EXPECT_TRUE(rtc.halted());
  WriteRTC(7, 0x80);  // write protect
  WriteRTC(1, 0x10);
  ReadRTC(1, &v);
  EXPECT_EQ(v, 0x30);
  ReadRTC(7, &v);
  EXPECT_EQ(v, 0x80);
}

// The EEPROM and the clock share PIO26: neither reacts to the other's
// transfers.
TEST_F(Rtc, SharedClockPinKeepsTheDevicesApart) {
  auto& eeprom = bench.board.add_device<vb::Eeprom24>(std::string());
  _EE_Init(128, 26, 3, 2, 1);
  EE_WriteEnable();
  ASSERT_EQ(EE_RandomWrite(3, 10, 0x5A), 0);
  EE_WriteProtect();
  int before = rtc.transfers();
  std::vector<uint8_t> image = eeprom.bytes();
  WriteRTC_Burst(kNewYearsEve);
  uint8_t r[8];
  ReadRTC_Burst(r);
  EXPECT_EQ(r[2], 0x23);
  EXPECT_EQ(eeprom.bytes(), image);
  EXPECT_EQ(EE_RandomRead(3, 10), 0x5A);
  EXPECT_EQ(rtc.transfers(), before + 2);
}

TEST(RtcState, SetTimeRunsOnAcrossARestart) {
  char dir[] = "/tmp/gw-rtc-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/rtc.txt";
  {
    boardtest::Bench bench;
    bench.board.add_device<vb::ThreeWireRtc>(path, FakeClock);
    _EE_Init(128, 26, 3, 2, 1);
    WriteRTC_Burst(kNewYearsEve);
  }
  host_now += 10;
  {
    boardtest::Bench bench;
    bench.board.add_device<vb::ThreeWireRtc>(path, FakeClock);
    _EE_Init(128, 26, 3, 2, 1);
    TimeDate td;
    GetTimeDate(&td);
    EXPECT_EQ(td.year, 2019);
    EXPECT_EQ(td.minute, 59);
    EXPECT_EQ(td.sec, 55);
    EXPECT_EQ(td.weekday, 6);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
