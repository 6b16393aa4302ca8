/*
 * Keeps time in three ways: by the ROM's tick counter, by polling hardware timers, and by optional
 * hooks on two interrupt vectors. The stopwatch calls and DelayMs compare tick readings, so they
 * need the tick interrupt running, while Delay and the Delay2 family poll a timer directly.
 * TimerOpen installs the hooks, after which Int9Isr advances the software counters and calls the
 * user function until TimerClose restores the vectors.
 */
#include "board/timebase.h"

#include "platform/rom.h"

volatile uint32_t* TimeTicks = static_cast<volatile uint32_t*>(MK_FP(kBiosDataSeg, kTickCounterOff));
IntVector* IntVect = static_cast<IntVector*>(MK_FP(0, 0));

uint16_t Unit_ms = 10000, Unit_ms1 = 1000, Unit_ms2 = 100, DelayCnt_ms = 1000;
uint16_t DelayTimerPort = 0xFF50;

int16_t UseTimer = 0;
isr_t OldInt09Isr = nullptr, OldInt1CIsr = nullptr;
void (*UserTimerFunction)() = Utimer;
void (*UserTimer1cFunction)() = Utimer;
volatile uint32_t TimerCount = 0;
volatile uint32_t StopWatchValue[8];
volatile uint16_t StopWatchMode = 0;
volatile uint32_t CountDownTimer[8];

static volatile int16_t int9_busy = 0;

static volatile uint32_t* ticks() { return TimeTicks; }

// The counter is read as two 16-bit halves, so callers mask interrupts. A tick between the halves
// could turn 0x0001FFFF into 0x0002FFFF.
static uint32_t read_counter() {
  volatile uint16_t* half = reinterpret_cast<volatile uint16_t*>(ticks());
  return uint32_t(half[0]) | (uint32_t(half[1]) << 16);
}

uint32_t GetTimeTicks() {
  disable();
  uint32_t t = read_counter();
  enable();
  return t;
}

// Restores the caller's interrupt state, whereas GetTimeTicks always leaves interrupts enabled.
uint32_t GetTimeTicks_ISR() {
  cpu_flags_t f = save_flags_disable();
  uint32_t t = read_counter();
  restore_flags(f);
  return t;
}

void T_StopWatchStart(StopWatch* sw) {
  cpu_flags_t f = save_flags_disable();
  sw->start = read_counter();
  sw->running = 1;
  restore_flags(f);
}

uint32_t T_StopWatchGetTime(StopWatch* sw) {
  if (!sw->running) return sw->stop - sw->start;
  cpu_flags_t f = save_flags_disable();
  uint32_t now = read_counter();
  restore_flags(f);
  // Unsigned subtraction survives counter wrap: from 0xFFFFFFF0 to 0x10 is 32 ticks.
  return now - sw->start;
}

void DelayMs(unsigned ms) {
  uint32_t start = GetTimeTicks();
  if (ms == 0) return;
  // Waiting for a tick edge first drops the partial tick, so the delay lasts at least ms full
  // ticks.
  while (GetTimeTicks() == start) {
  }
  start += 1;
  while (GetTimeTicks() - start < ms) {
  }
}

void Delay(unsigned ms) {
  outpw(DelayTimerPort, 0);
  outpw(uint16_t(DelayTimerPort + 2), Unit_ms);
  for (unsigned i = 0; i < ms; ++i) {
    outpw(uint16_t(DelayTimerPort + 6), 0xC001);
    // The read limit keeps the loop finite if the timer never sets the bit.
    for (unsigned reads = 0; reads < DelayCnt_ms; ++reads)
      if (inpw(uint16_t(DelayTimerPort + 6)) & 0x0020) break;
  }
}

int SetDelayTimer(int which) {
  DelayTimerPort = which ? 0xFF58 : 0xFF50;
  return which ? 1 : 0;
}

static uint16_t read_timer2() {
  uint16_t v = inpw(0xFF60);
  if ((v & 0xFF) == 0xFF) v = inpw(0xFF60);  // rolling over between the bytes
  return v;
}

static void delay_timer2(unsigned n, uint16_t unit) {
  if (n == 0) return;
  int32_t total = int32_t(uint32_t(n) * unit);
  uint16_t prev = read_timer2();
  for (;;) {
    uint16_t now = read_timer2();
    int32_t diff = int16_t(uint16_t(now - prev));
    // The timer restarts after Unit_ms counts, whichever unit the caller chose. With 10000, going
    // from 9900 to 50 gives -9850, corrected to 150.
    if (diff <= 0) diff += Unit_ms;
    total -= diff;
    if (total <= 0) return;
    prev = now;
  }
}

void Delay2(unsigned n) { delay_timer2(n, Unit_ms); }
void Delay2_1(unsigned n) { delay_timer2(n, Unit_ms1); }
void Delay2_2(unsigned n) { delay_timer2(n, Unit_ms2); }

static IntVector* vectors() { return IntVect; }

int TimerOpen() {
  // A second open must not save the hooks themselves as the old vectors.
  if (UseTimer) return 1;
  UseTimer = 1;
  cpu_flags_t f = save_flags_disable();
  IntVector* v = vectors();
  OldInt09Isr = v[0x09];
  v[0x09] = Int9Isr;
  OldInt1CIsr = v[0x1C];
  v[0x1C] = Int1CIsr;
  TimerCount = 0;
  restore_flags(f);
  return 0;
}

int TimerClose() {
  if (UseTimer) {
    cpu_flags_t f = save_flags_disable();
    UseTimer = 0;
    IntVector* v = vectors();
    v[0x09] = OldInt09Isr;
    v[0x1C] = OldInt1CIsr;
    restore_flags(f);
  }
  return 0;
}

void InstallUserTimer(void (*fn)()) {
  if (fn) UserTimerFunction = fn;
}

void Timer() {
  TimerCount = TimerCount + 1;
  for (int i = 0; i < 8; ++i) {
    if (StopWatchMode & (1u << i)) StopWatchValue[i] = StopWatchValue[i] + 1;
    if (CountDownTimer[i] != 0) CountDownTimer[i] = CountDownTimer[i] - 1;
  }
}

void Int9Isr() {
  // Interrupts are enabled below, so a tick can arrive while the user function still runs. It
  // returns here and is not counted.
  if (int9_busy) return;
  int9_busy = 1;
  enable();
  Timer();
  UserTimerFunction();
  int9_busy = 0;
}

void Int1CIsr() { UserTimer1cFunction(); }

void Utimer() {}
