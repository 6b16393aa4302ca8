// Board start-up, library identity, CPU speed, watchdogs, status LED, the ROM
// record and far-address arithmetic.
#pragma once

#include <cstdint>

extern const uint16_t FxLibVersion;
extern const char FxLibDate[];
extern const char FxLibName[];

extern int16_t _CpuSpeed;
extern uint32_t __BaudDiv__;
extern int LedPin;
extern const int WDT_Pin;
extern volatile uint8_t* WdtFlag;  // 0040:0080
extern int16_t bNeedDisableHighRam;
extern uint8_t Qr58Ver_2;
extern int16_t bUseQR58_2;

// Offsets in the ROM operating system's record at F000:0000.
constexpr uint16_t kRomFirstByte = 0x00, kRomYear = 0x0D, kRomMonth = 0x0E, kRomDay = 0x0F;
constexpr uint16_t kRomVer1 = 0x10, kRomVer2 = 0x11, kRomVer3 = 0x14, kRomModuleType = 0x15;
constexpr uint16_t kRomEthMarker = 0x16, kRomEthBase = 0x17, kRomEthIrq = 0x19;
const volatile uint8_t* RomInfoBlock();

void InitLib();
void CheckCpuSpeed();
void __Init_Module();
void DisableCpuClockAB();
void EnableCpuClockA();
void EnableCpuClockB();
void DisableWDT();
void EnableWDT();
void RefreshWDT_Cpu();
void RefreshWDT_0();
void RefreshWDT();
void LedOn();
void LedOff();
void LedToggle();
uint16_t GetLibVersion();
uint16_t GetOsLibVersion();
void GetLibDate(char* buf);
const char* GetOsLibDate();
const char* GetOsLibName();
uint16_t LongDiv(uint32_t a, uint32_t b);
void* AddFarPtrLong(void* p, int32_t n);

// Provided by the on-board EEPROM driver.
int _EE_Init(int type, int clk, int data, int wp, int pull);
