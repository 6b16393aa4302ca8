/*
 * Runs each watchdog as one pending board event that resets the board. A kick moves the deadline,
 * cancels the old event and schedules a new one only while enabled.
 */
#include "platform/devices/watchdog.h"

#include "platform/devices/pio.h"

namespace vb {

Watchdogs::Watchdogs(Board& board) : board_(board), enabled_(board.profile().watchdogs) {
  board_.map_io(0xFFE6, 0xFFE6, this);
  board_.pio().listen(kExternalPin, [this](int, bool level) {
    if (level) kick_external();
  });
  kick_cpu();
  kick_external();
}

uint16_t Watchdogs::io_read(uint16_t) { return last_key_; }

void Watchdogs::io_write(uint16_t, uint16_t value) {
  // The two keys must be consecutive writes: 0xAAAA, 0, 0x5555 does not kick.
  if (last_key_ == 0xAAAA && value == 0x5555) kick_cpu();
  last_key_ = value;
}

void Watchdogs::kick_cpu() {
  cpu_deadline_ = board_.now() + kCpuTimeout;
  if (cpu_event_) board_.cancel(cpu_event_);
  cpu_event_ = 0;
  if (enabled_)
    cpu_event_ = board_.schedule(cpu_deadline_, [this] {
      cpu_event_ = 0;
      board_.reset(ResetCause::CpuWatchdog);
    });
}

void Watchdogs::kick_external() {
  ext_deadline_ = board_.now() + kExternalTimeout;
  if (ext_event_) board_.cancel(ext_event_);
  ext_event_ = 0;
  if (enabled_)
    ext_event_ = board_.schedule(ext_deadline_, [this] {
      ext_event_ = 0;
      board_.reset(ResetCause::ExternalWatchdog);
    });
}

void Watchdogs::set_enabled(bool on) {
  // Set before the kicks, which read it: when false they cancel the pending events and schedule
  // none.
  enabled_ = on;
  kick_cpu();
  kick_external();
}

}  // namespace vb
