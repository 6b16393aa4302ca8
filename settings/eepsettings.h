// The server's settings in block 0 of the on-board EEPROM: record forms, the
// save and read routines, the running values with their defaults, the start
// counter, the per-port idle time-out, the text getters and the check of the
// network identity at start-up.
#pragma once

#include <csetjmp>
#include <cstdint>

constexpr int kComPorts = 8;  // per-port arrays, index port - 1

// One serial port's line settings; EEPROM block 0 holds the same 8 bytes.
struct ComSetting {
  uint32_t baud;
  uint8_t data_bits;
  uint8_t parity;  // 0 none, 1 even, 2 odd, 3 mark, 4 space
  uint8_t stop_bits;
  uint8_t check;  // 8-bit sum of the seven bytes before it
};
static_assert(sizeof(ComSetting) == 8);

// An IPv4 address and subnet mask in network byte order.
struct IpAndMask {
  uint8_t ip[4];
  uint8_t mask[4];
};

// Block 0 addresses.
constexpr int kEepComData = 0;  // 16 x (port - 1)
constexpr int kEepComStride = 16;
constexpr int kEepModuleName = 184;
constexpr int kEepEchoMode = 200;
constexpr int kEepSupportUdp = 202;
constexpr int kEepUseDhcp = 205;
constexpr int kEepOpMode = 216;
constexpr int kEepSystemTimeout = 219;
constexpr int kEepEndChar = 232;
constexpr int kEepSocketTimeout = 235;
constexpr int kEepResetTimes = 248;
constexpr int kEepAcceptBroadcast = 252;
constexpr int kEepLedControl = 254;

constexpr uint16_t kEepTrue = 0x7788, kEepFalse = 0x5AA5;
constexpr int kModuleNameLen = 7;
constexpr uint32_t kDefaultSocketTimeout = 86400000;  // 24 h

extern ComSetting ComData[kComPorts];
extern char ModuleName[kModuleNameLen + 1];
extern int16_t EchoMode;
extern int16_t bSupportUdp;
extern int16_t bUseDhcp;
extern int16_t OpMode;
extern uint32_t ulSystemTimeout;
extern uint8_t EndChar;
extern char EndStr[3];
extern uint32_t ulSocketTimeout;
extern int16_t bAcceptBroadcast;
extern int16_t bLedControl;
extern uint16_t ResetTimes;
extern uint32_t ulComPortBufferedDataTimeout[kComPorts];
extern IpAndMask host_ip;
extern IpAndMask gateway_ip;

// Low-level access to block 0. Saves return 0, or -1 when the EEPROM did
// not take the write.
int TalmSaveToEep(int addr, int n, const void* data);
int TalmSaveBoolToEep(int addr, int flag);
int TalmReadBoolFromEep(int addr, int16_t* out);
int TalmSaveNbyteToEep(int addr, int n, const void* data);
int TalmReadNbyteFromEep(int addr, int n, void* out);

int TalmSaveOpMode();
int TalmReadOpMode();
int TalmSaveEchoMode();
int TalmReadEchoMode();
int TalmSaveEndChar();
int TalmReadEndChar();
int TalmSaveAcceptBroadcast();
int TalmReadAcceptBroadcast();
int TalmSaveSystemTimeout();
int TalmReadSystemTimeout();
int TalmSaveSocketTimeout();
int TalmReadSocketTimeout();
int TalmSaveLedControl();
int TalmReadLedControl();
int TalmSaveSupportUdp();
int TalmReadSupportUdp();
int TalmSaveModuleName();
int TalmReadModuleName();
int TalmSaveUseDhcp();
int TalmReadUseDhcp();

void TalmReadSavedModeFromEep();
void SetEndStr();
int TalmReadBaud();
void GetResetTimes();

int TalmSaveComData(int index);  // 0, or -1 as the saves above
int WriteDefaultBaud(int index);
uint32_t SetDefaultBufferedDataTimeout(int index);

void TalmReadIp(IpAndMask* out);
void TalmReadGateway(IpAndMask* out);
int Check4Bytes00FF(const void* four);
int WriteDefaultIp();
int WriteDefaultGateway();
int WriteDefaultMask();

char* GetOsVer();
char* GetIpFromEep();
char* GetMaskFromEep();
char* GetGatewayFromEep();
char* GetMacFromEep();

// Of other modules: the start-up's restart point (server start-up) and the
// receive-FIFO trigger level of a port (serial port opening).
extern jmp_buf jumper;
int GetTriggerLevel(int index);
