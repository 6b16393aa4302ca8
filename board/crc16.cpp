#include "board/crc16.h"

#include "platform/cpu.h"

uint16_t* CRC16_Table;

namespace {

constexpr uint16_t kPoly = 0x1021;
uint16_t current;
uint16_t stack[kCrc16StackDepth];
int depth;

// The register after shifting `byte` into `crc`, bit by bit: what a table
// entry holds for a zero register.
uint16_t ShiftByte(uint16_t crc, uint8_t byte) {
  uint16_t shifted = uint16_t(byte << 8);
  for (int i = 0; i < 8; ++i) {
    crc = ((crc ^ shifted) & 0x8000) ? uint16_t((crc << 1) ^ kPoly) : uint16_t(crc << 1);
    shifted = uint16_t(shifted << 1);
  }
  return crc;
}

}  // namespace

int CRC16_MakeTable() {
  if (CRC16_Table) return 0;
  auto* table = static_cast<uint16_t*>(farmalloc(256 * sizeof(uint16_t)));
  if (!table) return -1;
  for (int i = 0; i < 256; ++i) table[i] = ShiftByte(0, uint8_t(i));
  CRC16_Table = table;
  return 0;
}

void CRC16_Set(uint16_t value) { current = value; }
uint16_t CRC16_Read() { return current; }

// Without a table (no heap for it) the bitwise form gives the same values.
uint16_t CRC16_AddData(uint8_t byte) {
  if (CRC16_Table)
    current = uint16_t(CRC16_Table[uint8_t((current >> 8) ^ byte)] ^ (current << 8));
  else
    current = ShiftByte(current, byte);
  return current;
}

void CRC16_AddDataN(const void* data, unsigned count) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (count--) CRC16_AddData(*p++);
}

void CRC16_AddDataN_C(const void* data, unsigned count) { CRC16_AddDataN(data, count); }

int CRC16_Push() {
  if (depth >= kCrc16StackDepth) return -1;
  stack[depth++] = current;
  return 0;
}

int CRC16_Pop() {
  if (depth == 0) return -1;
  current = stack[--depth];
  return 0;
}
