// The two watchdogs. The processor's own restarts on the key sequence 0xAAAA,
// 0x5555 written to 0xFFE6; the external one restarts on every rising edge of
// PIO25. Either one expiring resets the board. Both run from power-up when the
// profile fits them; the ROM's tick handler feeds them while the watchdog
// flag byte at 0040:0080 is 1.
#pragma once

#include "platform/board.h"

namespace vb {

class Watchdogs : public IoDevice {
 public:
  static constexpr Time kCpuTimeout = 2 * kSec;
  static constexpr Time kExternalTimeout = 1600 * kMs;
  static constexpr int kExternalPin = 25;

  explicit Watchdogs(Board& board);

  uint16_t io_read(uint16_t port) override;
  void io_write(uint16_t port, uint16_t value) override;

  void kick_cpu();
  void kick_external();
  void set_enabled(bool on);
  bool enabled() const { return enabled_; }
  Time cpu_deadline() const { return cpu_deadline_; }
  Time external_deadline() const { return ext_deadline_; }

 private:
  void arm();

  Board& board_;
  bool enabled_;
  uint16_t last_key_ = 0;
  Time cpu_deadline_ = 0;
  Time ext_deadline_ = 0;
  Board::EventId cpu_event_ = 0;
  Board::EventId ext_event_ = 0;
};

}  // namespace vb
