// Minimal housekeeping until the timer module lands: keeps the watchdog fed.
#include "board/lib.h"
#include "platform/rom.h"
#include "server/talmtimer.h"

StopWatch swTimer, swLed, swSystem, swDhcp;

void TalmTimer() {
  if (T_StopWatchGetTime(&swTimer) < 50) return;
  T_StopWatchStart(&swTimer);
  RefreshWDT();
}

void SoftReset() { rom_jump_reset(); }
