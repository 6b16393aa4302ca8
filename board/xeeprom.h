// The expansion board's serial EEPROM (2 KB: 8 blocks of 256 bytes, 16-byte
// write pages, one address byte, the block in the select byte) on a second
// hand-driven two-wire bus whose data pin depends on the board family.
#pragma once

#include <cstdint>

constexpr int kXeeBlocks = 8;
constexpr int kXeeBlockSize = 256;
constexpr int kXeePageSize = 16;
constexpr int kXeeSize = kXeeBlocks * kXeeBlockSize;
constexpr int kXeePollAttempts = 10000;

extern int XEE_CLK_Pin;
extern int XEE_DATA_Pin;
extern int XEE_WP_Pin;
extern int XEE_DATA_InMode;  // 1 with pull resistor, 2 without
extern int16_t XEE_Err;      // no-acknowledge state
extern int16_t XEE_WaitAckCount;

void XEE_Init(int clk, int data, int wp, int pull);
int XEE_InitByName(int board_code);  // 0, or -1 for a code of no known family

// Results: -10 bad block, -9 bad byte, -1 the device did not acknowledge
// (no board, write protection); a read gives the idle level then.
int XEE_RandomRead(int block, int byte);  // 0-255 (also unacknowledged), -10, -9
int XEE_ReadNext(int block);
int XEE_MultiRead(int block, int byte, int count, void* buf);
int XEE_RandomWrite(int block, int byte, int value);
int XEE_MultiWrite(int block, int byte, int count, const void* buf);
// -2 past the end; -1 when a page was not acknowledged.
int XEE_MultiWrite_A(int block, int byte, int count, const void* buf);
void XEE_WriteEnable();
void XEE_WriteProtect();
