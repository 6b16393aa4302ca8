// The on-board serial EEPROM on a two-wire bus driven by hand through three
// I/O pins, and its block 7: the module's network identity, the ephemeral-port
// base and the flash-disk split.
#pragma once

#include <cstdint>

// Geometry of the fitted device (type 128): 64 blocks of 256 bytes, written in
// 64-byte pages; an address goes out as block number, then byte.
constexpr int kEeBlockSize = 256;
constexpr int kEeBlockServer = 0;    // the server's settings
constexpr int kEeBlockModbus = 1;    // the Modbus settings
constexpr int kEeBlockIdentity = 7;  // network identity

// Block 7 byte positions.
constexpr int kEePortBase = 201;  // two bytes
constexpr int kEeIp = 208, kEeEid = 212, kEeMask = 218, kEeGateway = 224;
constexpr int kEeIpCheck = 222, kEeMaskCheck = 223, kEeGatewayCheck = 228, kEeEidCheck = 229;
constexpr int kEeDiskSplit = 254;  // word, low byte first

// IpErrno bits: the value's check byte did not match.
constexpr uint16_t kIpErrIp = 1, kIpErrMask = 2, kIpErrGateway = 4, kIpErrEid = 8;

extern int CLK_Pin;
extern int DATA_Pin;
extern int WP_Pin;
extern int DATA_InMode;  // mode of the data pin while the device drives it
extern int16_t EE_Type;
extern int16_t EE_BlockNo;
extern int16_t EE_PageSize;
extern uint8_t EE_CtrlByte;
extern int16_t EE_Err;
extern int16_t EE_bWrite;
extern int16_t WaitAckCount;
extern uint16_t IpErrno;

int _EE_Init(int type, int clk, int data, int wp, int pull);

// Bus-level steps.
void EE_Clock(int level);
void EE_BITWRITE(int level);
void EE_Start();
void EE_Stop();
int EE_ReadAck();
void EE_SendAck();
void EE_WRITEBYTE(uint8_t value);
uint8_t EE_ReadByte();
int EE_INITWRITEMODE(uint8_t select);
int EE_WAITREADY_AND_START(int byte, int block);

// Transfers: 0 or -1. A write stays inside one page (else -1, nothing sent).
int EE_MultiRead(int block, int byte, int count, void* buf);
int EE_MultiWrite(int block, int byte, int count, const void* buf);
int EE_RandomRead(int block, int byte);  // 0-255, or -1
int EE_RandomWrite(int block, int byte, int value);
void EE_WriteEnable();
void EE_WriteProtect();

// Block-7 values with their check bytes. A reader that finds no matching
// check byte in three tries sets its IpErrno bit; a writer reads the value
// back and returns 0 when it was stored, else -1.
void GetIp(void* buf4);
void GetMask(void* buf4);
void GetGateway(void* buf4);
void GetEid(void* buf6);
int SetIp(const void* buf4);
int SetMask(const void* buf4);
int SetGateway(const void* buf4);
int SetEid(const void* buf6);
