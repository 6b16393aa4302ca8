// Millisecond time base: the ROM's tick counter, stopwatches, busy-wait
// delays and the optional tick hooks on interrupts 9 and 1Ch.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

// A running stopwatch is measured against the live tick counter; with running at zero the result
// is stop minus start, so stop must be filled in before running is cleared.
struct StopWatch {
  uint32_t start;
  uint32_t stop;
  int16_t running;
};

extern volatile uint32_t* TimeTicks;  // 0040:006C
extern IntVector* IntVect;            // 0000:0000

// Timer counts per delay step; CheckCpuSpeed changes them together with the CPU speed.
extern uint16_t Unit_ms, Unit_ms1, Unit_ms2, DelayCnt_ms;
extern uint16_t DelayTimerPort;

extern int16_t UseTimer;
extern isr_t OldInt09Isr, OldInt1CIsr;
extern void (*UserTimerFunction)();
extern void (*UserTimer1cFunction)();
extern volatile uint32_t TimerCount;
extern volatile uint32_t StopWatchValue[8];
// Bit i lets StopWatchValue[i] advance on each tick.
extern volatile uint16_t StopWatchMode;
extern volatile uint32_t CountDownTimer[8];

uint32_t GetTimeTicks();
uint32_t GetTimeTicks_ISR();
void T_StopWatchStart(StopWatch* sw);
uint32_t T_StopWatchGetTime(StopWatch* sw);
void DelayMs(unsigned ms);
void Delay(unsigned ms);
int SetDelayTimer(int which);
void Delay2(unsigned n);
void Delay2_1(unsigned n);
void Delay2_2(unsigned n);
// Returns 1 when the hooks were already installed, otherwise 0.
int TimerOpen();
int TimerClose();
void InstallUserTimer(void (*fn)());
void Int9Isr();
void Int1CIsr();
void Timer();
void Utimer();
