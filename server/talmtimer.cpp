// The housekeeping timer of the main loop and the soft reset.
#include "server/talmtimer.h"

#include "board/console.h"
#include "board/lib.h"
#include "manage/display.h"
#include "manage/telnet.h"
#include "net/dhcp.h"
#include "platform/cpu.h"
#include "platform/kit/kit.h"
#include "platform/rom.h"
#include "server/config_needs_placeholder.h"
#include "server/socktab.h"
#include "server/talm.h"
#include "settings/eepsettings.h"

StopWatch swTimer, swLed, swSystem;

namespace {

constexpr uint32_t kHousekeepingMs = 50;
constexpr uint32_t kLedStepMs = 100;
constexpr int kLedPhases = 10;
constexpr int kTickStallLimit = 10;
constexpr uint16_t kLedPatternPort = 0x304;
constexpr uint8_t kFastLedPattern = 0x53;

int16_t TickStallCount;
uint32_t LastTickValue;
int16_t LedPhase;
int16_t IdleCheckSocket;

uint32_t ReadTickCounter() { return *static_cast<volatile uint32_t*>(MK_FP(kBiosDataSeg, kTickCounterOff)); }

// A running tick counter differs from pass to pass. Passes are at least 50 ms apart, so ten
// unchanged readings in a row mean that it has stood still for about half a second, and the system
// resets.
void CheckTickStall() {
  uint32_t now = ReadTickCounter();
  if (now != LastTickValue) {
    LastTickValue = now;
    TickStallCount = 0;
    RefreshWDT();
    return;
  }
  if (++TickStallCount >= kTickStallLimit) SoftReset();
  RefreshWDT();
}

// Called once per step of at least 100 ms. The fast pattern toggles on each step; with OpMode set
// the LED blinks twice (on in phases 0 and 2) and stays dark from 4 to 9; otherwise it toggles
// every five steps.
void ShowLedPattern() {
  if (inp(kLedPatternPort) == kFastLedPattern) {
    LedToggle();
  } else if (OpMode) {
    if (LedPhase == 0 || LedPhase == 2) LedOn();
    if (LedPhase == 1 || LedPhase == 3) LedOff();
  } else if (LedPhase == 0 || LedPhase == 5) {
    LedToggle();
  }
}

void RenewDhcpLease() {
  int r = DHCPupkeep(0, DhcpLeaseTime);
  if (r < 0) _dPrint("[DHCP renewal error=%d]\r\n", r);
}

void LedStep() {
  if (T_StopWatchGetTime(&swLed) < kLedStepMs) return;
  T_StopWatchStart(&swLed);
  if (++LedPhase >= kLedPhases) LedPhase = 0;
  ShowLedPattern();
  // Once per round of ten steps, so about once a second.
  if (LedPhase == 0 && bLedControl) TalmDisplayLed();
  RenewDhcpLease();
}

// One socket per run; listeners and free sockets are never closed here.
void CheckIdleSocket() {
  if (!ulSocketTimeout) return;
  int s = IdleCheckSocket;
  if (s >= 0 && s < kMaxSocketCount && sst[s].flag && SocketType[s] == 2 &&
      T_StopWatchGetTime(&swSocket[s]) >= ulSocketTimeout)
    RaskDisConnect(s);
  // With MasterSocketNo 4 and MaxSocket 32 a round takes 28 runs, about 1.4 s, which is how late
  // an idle close can come.
  if (++IdleCheckSocket >= MaxSocket) IdleCheckSocket = MasterSocketNo;
}

}  // namespace

void TalmTimer() {
  if (T_StopWatchGetTime(&swTimer) < kHousekeepingMs) return;
  T_StopWatchStart(&swTimer);
  if (bUseTelnet) CheckTelnetTimeout();
  // TalmSendSocket restarts swSystem, so this fires only after a full timeout without a successful
  // send.
  if (ulSystemTimeout && T_StopWatchGetTime(&swSystem) >= ulSystemTimeout) SoftReset();
  CheckTickStall();
  LedStep();
  CheckIdleSocket();
}

void SoftReset() {
  // Interrupts go off first so that no maskable interrupt handler runs between the register writes
  // and the jump.
  disable();
  outpw(0xFF56, 0x4000);
  outpw(0xFF5E, 0x4000);
  outpw(0xFF66, 0x4000);
  outpw(0xFF28, 0xFFFF);
  rom_jump_reset();
}
