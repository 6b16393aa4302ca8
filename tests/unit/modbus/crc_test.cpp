/*
 * Checks the gateway's checksums: the CRC against known frames and a bitwise calculation, and the
 * LRC as a negated byte sum.
 */
#include <gtest/gtest.h>

#include <string>

#include "modbus/modbus.h"

namespace {

struct CrcCase {
  std::string bytes;
  uint8_t lo, hi;
};

TEST(ModbusCrc, KnownFrames) {
  const CrcCase cases[] = {
      {"123456789", 0x37, 0x4B},
      {std::string("\x11\x03\x00\x6B\x00\x03", 6), 0x76, 0x87},
      {std::string("\x01\x03\x00\x00\x00\x0A", 6), 0xC5, 0xCD},
      {"", 0xFF, 0xFF},
  };
  for (const auto& c : cases) {
    // The result comes back in these globals; cleared first, they cannot pass a leftover value off
    // as the 0xFF, 0xFF of empty input.
    CRCLo = CRCHi = 0;
    Modbus_GetCRC(reinterpret_cast<const uint8_t*>(c.bytes.data()), static_cast<uint16_t>(c.bytes.size()));
    EXPECT_EQ(CRCLo, c.lo) << c.bytes;
    EXPECT_EQ(CRCHi, c.hi) << c.bytes;
  }
}

TEST(ModbusCrc, TablesMatchTheBitwiseCrc) {
  for (int i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    // The Hi table holds the low byte: for 1 the loop gives 0xC0C1, so Hi is 0xC1 and Lo 0xC0.
    EXPECT_EQ(ModbusCRCTableHi[i], c & 0xFF) << i;
    EXPECT_EQ(ModbusCRCTableLo[i], c >> 8) << i;
  }
}

TEST(ModbusLrc, NegatedSum) {
  const uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  EXPECT_EQ(LRC(frame, 6), 0xF2);
  EXPECT_EQ(LRC(frame, 0), 0);
  const uint8_t wrap[] = {0x80, 0x80};
  EXPECT_EQ(LRC(wrap, 2), 0);
}

}  // namespace
