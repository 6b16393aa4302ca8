// The server's own millisecond tick on timer 2, the tunnel switch of the
// ports, the server name and the user timer service.
#include <cstdio>

#include "board/board.h"
#include "platform/rom.h"
#include "server/comport.h"

int16_t _ComEnableStatus[kMaxPorts];
int16_t ComPortOpen[kMaxPorts];
int16_t _InBufSize[kMaxPorts] = {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024};
int16_t _OutBufSize[kMaxPorts] = {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024};
int16_t scts[kMaxPorts];
int16_t srts[kMaxPorts];
char NameKR52T = '0';
char ServerNameBuf[15];

// Also serves as the installed mark: null means that the vector is not taken over.
isr_t OldTimer2Vector = nullptr;
volatile int16_t WdtTickCount = 0;
volatile int16_t Int1cTickCount = 0;
int16_t EnableInt9Int1c = 1;

int (*fpUserEnd)() = nullptr;
void (*UserFun)() = nullptr;
unsigned TimeCnt = 0;
int16_t CloseUserTimerAtExit = 0;
static volatile unsigned user_timer_calls = 0;

static volatile uint32_t* system_tick_counter() {
  return static_cast<volatile uint32_t*>(MK_FP(kBiosDataSeg, kTickCounterOff));
}

static bool system_serves_watchdog() { return *static_cast<volatile uint8_t*>(MK_FP(kBiosDataSeg, kWdtFlagOff)) != 0; }

static void pulse_watchdogs() {
  RefreshWDT_0();
  // The processor's own watchdog is pulsed only while the system's flag in the BIOS data area is
  // set.
  if (system_serves_watchdog()) RefreshWDT_Cpu();
}

// Counts first and acknowledges at once, so that the slower work below may
// be interrupted by the next tick without losing a count.
void Timer2_Isr() {
  volatile uint32_t* ticks = system_tick_counter();
  *ticks = *ticks + 1;
  outpw(0xFF22, 0x0008);
  enable();
  WdtTickCount = int16_t(WdtTickCount + 1);
  if (WdtTickCount >= kTickHookWdtPeriod) {
    WdtTickCount = 0;
    pulse_watchdogs();
  }
  // Switches off only the two chained interrupts; the tick count and the watchdog pulses above go
  // on.
  if (!EnableInt9Int1c) return;
  geninterrupt(0x09);
  Int1cTickCount = int16_t(Int1cTickCount + 1);
  if (Int1cTickCount >= kTickHook1cPeriod) {
    Int1cTickCount = 0;
    geninterrupt(0x1C);
  }
}

void InstallTimer2Isr() {
  // A second installation would save Timer2_Isr as the old vector, and RestoreTimer2Isr would then
  // put it back instead of the original.
  if (OldTimer2Vector) return;
  OldTimer2Vector = getvect(kTimer2Vector);
  RefreshWDT();
  // Interrupts stay off during the change so that no tick goes through a half-written vector.
  cpu_flags_t f = save_flags_disable();
  setvect(kTimer2Vector, Timer2_Isr);
  restore_flags(f);
}

void RestoreTimer2Isr() {
  if (!OldTimer2Vector) return;
  cpu_flags_t f = save_flags_disable();
  setvect(kTimer2Vector, OldTimer2Vector);
  restore_flags(f);
  // Allows a later InstallTimer2Isr to take the vector again.
  OldTimer2Vector = nullptr;
}

// The limit is the size of the arrays, not the number of ports in use.
static bool tunnel_port_valid(int port) { return port >= 1 && port <= kMaxPorts; }

int EnableCom(int port) {
  if (!tunnel_port_valid(port)) return -1;
  _ComEnableStatus[port - 1] = 1;
  return 0;
}

int DisableCom(int port) {
  if (!tunnel_port_valid(port)) return -1;
  _ComEnableStatus[port - 1] = 0;
  return 0;
}

// The name is built on the first call and then kept, so a later change of NameKR52T shows only
// after ServerNameBuf[0] has been cleared.
char* GetserverName() {
  if (!ServerNameBuf[0])
    std::snprintf(ServerNameBuf, sizeof ServerNameBuf, _CpuSpeed == 80 ? "KR51T%c" : "KR52T%c", NameKR52T);
  return ServerNameBuf;
}

void MyTimerFun() {
  user_timer_calls = user_timer_calls + 1;
  // With TimeCnt 10 every tenth call runs UserFun; 0 and 1 both run it on every call.
  if (user_timer_calls >= TimeCnt) {
    user_timer_calls = 0;
    if (UserFun) UserFun();
  }
}

// There is one slot, so a second call replaces the first function; a null function changes nothing
// and also returns 0.
int AddUserTimerFunction(void (*fn)(), unsigned count) {
  if (!fn) return 0;
  TimerOpen();
  CloseUserTimerAtExit = 1;  // TalmExit closes it with the program
  // Function and count are set before the timer is installed, so that its first call already finds
  // them.
  UserFun = fn;
  TimeCnt = count;
  InstallUserTimer(MyTimerFun);
  return 0;
}
