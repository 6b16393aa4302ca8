// The processor's three timers. Timer n has count, max-count A (and B for
// timers 0 and 1) and mode/control registers at 0xFF50 + 8n. They count at a
// quarter of the CPU clock; reaching max-count sets the MC bit, resets the
// count to 0, requests interrupt type 0x08 / 0x12 / 0x13 when INT is set and
// stops the timer unless CONT is set. Prescaling and external clocking are
// not modelled.
#pragma once

#include <array>
#include <cstdint>

#include "platform/board.h"

namespace vb {

constexpr uint16_t kTmrEnable = 0x8000;
constexpr uint16_t kTmrInhibit = 0x4000;
constexpr uint16_t kTmrInt = 0x2000;
constexpr uint16_t kTmrMaxCount = 0x0020;
constexpr uint16_t kTmrCont = 0x0001;

class Timers : public IoDevice {
 public:
  explicit Timers(Board& board);

  uint16_t io_read(uint16_t port) override;
  void io_write(uint16_t port, uint16_t value) override;

  Time count_period() const { return Time((period_ps_ + 500) / 1000); }
  uint64_t count_period_ps() const { return period_ps_; }
  uint16_t count(int n);

 private:
  struct Timer {
    uint16_t max_a = 0;
    uint16_t max_b = 0;
    uint16_t control = 0;
    uint16_t base_count = 0;
    Time base_time = 0;
    Board::EventId event = 0;
  };
  uint32_t max_of(const Timer& t) const { return t.max_a ? t.max_a : 0x10000u; }
  bool running(const Timer& t) const { return t.control & kTmrEnable; }
  void freeze(int n);
  void arm(int n);
  void reached_max(int n);

  Board& board_;
  uint64_t period_ps_;
  std::array<Timer, 3> t_{};
};

}  // namespace vb
