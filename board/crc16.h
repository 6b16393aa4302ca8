// CRC-16 of flash-disk files: polynomial 0x1021, most significant bit first,
// no reflection, no final XOR (from 0: CRC-16/XMODEM). One current value and a
// stack of 16 saved values.
#pragma once

#include <cstdint>

constexpr int kCrc16StackDepth = 16;

extern uint16_t* CRC16_Table;  // 256 entries from the heap, or null

int CRC16_MakeTable();
void CRC16_Set(uint16_t value);
uint16_t CRC16_Read();
uint16_t CRC16_AddData(uint8_t byte);
void CRC16_AddDataN(const void* data, unsigned count);
void CRC16_AddDataN_C(const void* data, unsigned count);
int CRC16_Push();
int CRC16_Pop();
