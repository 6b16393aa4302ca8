// CRC16 of flash files: the values of Python's binascii.crc_hqx from 0, the
// table, the saved-value stack, and the same values without a table.
#include "board/crc16.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cpu.h"
#include "tests/unit/board/flash_fixture.h"

namespace {

struct Crc16 : ::testing::Test {
  // Building the bench also clears the table pointer, the running value and the saved-value stack,
  // so no test inherits them.
  flashtest::FlashBench bench;
};

uint16_t CrcOf(const std::vector<uint8_t>& data) {
  // Starts from 0 each time, so one vector's result does not run into the next.
  CRC16_Set(0);
  CRC16_AddDataN(data.data(), unsigned(data.size()));
  return CRC16_Read();
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> Ramp() {
  std::vector<uint8_t> v;
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 256; ++i) v.push_back(uint8_t(i));
  return v;
}

// binascii.crc_hqx(data, 0)
const struct {
  const char* what;
  std::vector<uint8_t> data;
  uint16_t crc;
} kVectors[] = {
    {"digits", Bytes("123456789"), 0x31C3},
    {"abc", Bytes("abc"), 0x9DD6},
    {"empty", {}, 0x0000},
    {"ramp x4", Ramp(), 0xC2E0},
    {"1000 x FF", std::vector<uint8_t>(1000, 0xFF), 0xF754},
};

TEST_F(Crc16, TableGivesTheReferenceValues) {
  ASSERT_EQ(CRC16_MakeTable(), 0);
  for (auto& v : kVectors) EXPECT_EQ(CrcOf(v.data), v.crc) << v.what;
  // Entry 1 is the polynomial 0x1021 itself and entry 2 is that shifted left once, 0x2042.
  const uint16_t entries[][2] = {{0, 0x0000}, {1, 0x1021}, {2, 0x2042}, {128, 0x9188}, {255, 0x1EF0}};
  for (auto& e : entries) EXPECT_EQ(CRC16_Table[e[0]], e[1]) << e[0];
  uint16_t* table = CRC16_Table;
  EXPECT_EQ(CRC16_MakeTable(), 0);
  EXPECT_EQ(CRC16_Table, table);  // made once
}

TEST_F(Crc16, WithoutHeapForTheTableTheValuesAreTheSame) {
  // Large blocks go first, then small ones fill the gaps, until no room is left for 256 two-byte
  // entries.
  std::vector<void*> hog;
  while (void* p = farmalloc(4096)) hog.push_back(p);
  while (void* p = farmalloc(16)) hog.push_back(p);
  EXPECT_EQ(CRC16_MakeTable(), -1);
  EXPECT_EQ(CRC16_Table, nullptr);
  // With no table the same calls must still match every reference value.
  for (auto& v : kVectors) EXPECT_EQ(CrcOf(v.data), v.crc) << v.what;
  for (void* p : hog) farfree(p);
}

TEST_F(Crc16, PushAndPopKeepAnotherUsersValue) {
  CRC16_Set(0x1234);
  ASSERT_EQ(CRC16_Push(), 0);
  CRC16_Set(0);
  // Changes the running value, so the pop has something to undo.
  CRC16_AddData('a');
  ASSERT_EQ(CRC16_Pop(), 0);
  EXPECT_EQ(CRC16_Read(), 0x1234);
  EXPECT_EQ(CRC16_Pop(), -1);  // empty: the value stays
  EXPECT_EQ(CRC16_Read(), 0x1234);
  // The stack is empty here, so exactly kCrc16StackDepth pushes fit and the next one is refused.
  for (int i = 0; i < kCrc16StackDepth; ++i) ASSERT_EQ(CRC16_Push(), 0);
  EXPECT_EQ(CRC16_Push(), -1);
  for (int i = 0; i < kCrc16StackDepth; ++i) ASSERT_EQ(CRC16_Pop(), 0);
}

}  // namespace
