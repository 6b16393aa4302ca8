/*
 * Brings the board up and offers small services for the watchdogs, the LED, version data and far
 * addresses. InitLib is the entry: it settles the speed-dependent values first, then the pins and
 * the EEPROM driver. LED calls go through LedPin, which __Init_Module sets for the board it finds,
 * so they depend on that step having run.
 */
#include "board/lib.h"

#include <cstring>

#include "board/pio.h"
#include "board/timebase.h"
#include "platform/cpu.h"
#include "platform/rom.h"

const uint16_t FxLibVersion = 0x020E;
const char FxLibDate[] = "Oct 24 2018";
const char FxLibName[] = "KR51TL.LIB";

int16_t _CpuSpeed = 40;
uint32_t __BaudDiv__ = 2500000;
int LedPin = 17;
const int WDT_Pin = 25;
volatile uint8_t* WdtFlag = static_cast<volatile uint8_t*>(MK_FP(kBiosDataSeg, kWdtFlagOff));
int16_t bNeedDisableHighRam = 0;
uint8_t Qr58Ver_2 = 0;
int16_t bUseQR58_2 = 0;

static int16_t init_once = 1;

const volatile uint8_t* RomInfoBlock() { return static_cast<const volatile uint8_t*>(MK_FP(kRomInfoSeg, 0)); }

static volatile uint8_t* wdt_flag() { return WdtFlag; }

// The CPU clock outputs are switched off on every call, while the rest runs only on the first.
void InitLib() {
  DisableCpuClockAB();
  if (!init_once) return;
  init_once = 0;
  CheckCpuSpeed();
  __Init_Module();
  _EE_Init(128, 26, 3, 2, 1);
  bNeedDisableHighRam = 1;
}

// The defaults stand for speed 40. Each set keeps Unit_ms at four thousandths of __BaudDiv__:
// 1267200 gives 5068.8, stored as 5069. The module type is tested last, so a match there overrides
// the 80 setting.
void CheckCpuSpeed() {
  if (inpw(0xFFF4) == 0x85D9) {
    _CpuSpeed = 80;
    __BaudDiv__ = 5000000;
    Unit_ms = 20000;
    Unit_ms1 = 2000;
    Unit_ms2 = 200;
    DelayCnt_ms = 2500;
  }
  uint8_t type = RomInfoBlock()[kRomModuleType];
  if (type == 0x10 || type == 0x40) {
    _CpuSpeed = 20;
    __BaudDiv__ = 1267200;
    Unit_ms = 5069;
    Unit_ms1 = 507;
    Unit_ms2 = 50;
    DelayCnt_ms = 500;
  }
}

void __Init_Module() {
  SetPioDir(17, 3);
  Qr58Ver_2 = inp(0x101);
  bUseQR58_2 = Qr58Ver_2 >= 2;
  if (bUseQR58_2) {
    LedPin = 31;
    outp(0x103, 0x0F);
  } else {
    LedPin = 17;
  }
  // LedPin must be final here, because both calls below use it.
  SetPioDir(LedPin, 0);
  LedOn();
}

// Clock-output bits of the system configuration register, changed with
// interrupts masked like every other peripheral read-modify-write.
static void change_sysconfig(uint16_t set, uint16_t clear) {
  cpu_flags_t f = save_flags_disable();
  uint16_t v = inpw(0xFFF0);
  outpw(0xFFF0, uint16_t((v | set) & ~clear));
  restore_flags(f);
}

void DisableCpuClockAB() { change_sysconfig(0x0500, 0); }
void EnableCpuClockA() { change_sysconfig(0, 0x0100); }
void EnableCpuClockB() { change_sysconfig(0, 0x0400); }

void DisableWDT() { *wdt_flag() = 1; }
void EnableWDT() { *wdt_flag() = 0; }

void RefreshWDT_Cpu() {
  outpw(0xFFE6, 0xAAAA);
  outpw(0xFFE6, 0x5555);
}

void RefreshWDT_0() { SetPioHighLow(WDT_Pin); }

void RefreshWDT() {
  RefreshWDT_Cpu();
  RefreshWDT_0();
}

void LedOn() { SetPio(LedPin, 0); }
void LedOff() { SetPio(LedPin, 1); }
void LedToggle() { TogglePio(LedPin); }

uint16_t GetLibVersion() { return FxLibVersion; }
uint16_t GetOsLibVersion() { return FxLibVersion; }
// buf needs 12 bytes: eleven characters and the terminator.
void GetLibDate(char* buf) { std::memcpy(buf, FxLibDate, sizeof FxLibDate); }
const char* GetOsLibDate() { return FxLibDate; }
const char* GetOsLibName() { return FxLibName; }

// A quotient that does not fit in 16 bits saturates at 0xFFFF.
uint16_t LongDiv(uint32_t a, uint32_t b) {
  // A zero divisor yields 0 instead of a CPU divide trap.
  if (b == 0) return 0;
  uint32_t q = a / b;
  return q > 0xFFFF ? 0xFFFF : uint16_t(q);
}

// Works on the linear address and saturates at the ends of the 1 MiB space,
// so a corrupt size never wraps a walk around memory.
void* AddFarPtrLong(void* p, int32_t n) {
  int64_t linear = int64_t(linear_address(p)) + n;
  if (linear < 0) linear = 0;
  if (linear > 0xFFFFF) linear = 0xFFFFF;
  // The result is normalized to an offset of 0 to 15: linear 0x12345 becomes 1234:0005.
  return MK_FP(uint16_t(linear >> 4), uint16_t(linear & 15));
}
