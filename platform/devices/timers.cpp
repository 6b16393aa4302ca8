/*
 * Derives a timer's count from a base count, a base time and the tick period, so a running timer
 * needs just one board event, at its max-count. A register write runs freeze(), the change, then
 * arm(); reached_max() restarts from 0 and re-arms.
 */
#include "platform/devices/timers.h"

#include "platform/devices/pic.h"

namespace vb {

Timers::Timers(Board& board) : board_(board) {
  // 20 MHz profiles run at 20.2752 MHz.
  int mhz = board.profile().cpu_mhz;
  double hz = mhz == 20 ? 20.2752e6 : mhz * 1e6;
  // Picoseconds per count, rounded to nearest: 20.2752 MHz gives 197285.
  period_ps_ = uint64_t(4e12 / hz + 0.5);
  board_.map_io(0xFF50, 0xFF66, this);
}

uint16_t Timers::count(int n) {
  Timer& t = t_[n];
  if (!running(t)) return t.base_count;
  uint64_t ticks = uint64_t((unsigned __int128)(board_.now() - t.base_time) * 1000 / period_ps_);
  return uint16_t((t.base_count + ticks) % max_of(t));
}

void Timers::freeze(int n) {
  Timer& t = t_[n];
  t.base_count = count(n);
  t.base_time = board_.now();
  if (t.event) board_.cancel(t.event);
  t.event = 0;
}

void Timers::arm(int n) {
  Timer& t = t_[n];
  if (t.event) board_.cancel(t.event);
  t.event = 0;
  if (!running(t)) return;
  uint32_t max = max_of(t);
  uint32_t from = t.base_count % max;
  // The first instant at which count() reads max (the counts are aligned
  // to the base, at picosecond precision so 20.2752 MHz keeps its period).
  Time at = t.base_time + Time((uint64_t(max - from) * period_ps_ + 999) / 1000);
  // Rounding up matters: 3 counts at 197285 ps end at 592 ns, while at 591 ns count() would still
  // see 2.
  t.event = board_.schedule_timer(at, [this, n] { reached_max(n); });
}

void Timers::reached_max(int n) {
  Timer& t = t_[n];
  t.event = 0;
  t.base_count = 0;
  t.base_time = board_.now();
  t.control |= kTmrMaxCount;
  if (t.control & kTmrInt) board_.pic().request(Irq::Timer, n);
  if (!(t.control & kTmrCont)) t.control &= uint16_t(~kTmrEnable);
  arm(n);
}

uint16_t Timers::io_read(uint16_t port) {
  int n = (port - 0xFF50) / 8;
  Timer& t = t_[n];
  switch ((port - 0xFF50) % 8) {
    case 0:
      return count(n);
    case 2:
      return t.max_a;
    case 4:
      return t.max_b;
    case 6:
      return t.control;
  }
  return 0;
}

void Timers::io_write(uint16_t port, uint16_t value) {
  int n = (port - 0xFF50) / 8;
  Timer& t = t_[n];
  // Elapsed ticks must be folded in under the old maximum and enable bit before either changes.
  freeze(n);
  switch ((port - 0xFF50) % 8) {
    case 0:
      t.base_count = value;
      break;
    case 2:
      t.max_a = value;
      break;
    case 4:
      if (n < 2) t.max_b = value;
      break;
    case 6: {
      // Enable changes only when the inhibit bit is written with it: 0xC001 stores 0x8001, while
      // 0x8001 keeps the old enable bit.
      uint16_t enable = (value & kTmrInhibit) ? (value & kTmrEnable) : (t.control & kTmrEnable);
      t.control = uint16_t((value & ~(kTmrEnable | kTmrInhibit)) | enable);
      break;
    }
  }
  arm(n);
}

}  // namespace vb
