// Interrupt controller of the processor (master mode, fully nested).
// Control registers 0xFF32 (timers) .. 0xFF44 (serial channel 0), mask 0xFF28,
// priority mask 0xFF2A, in-service 0xFF2C, request 0xFF2E, status 0xFF30,
// end of interrupt 0xFF22, poll 0xFF24 / poll status 0xFF26.
#pragma once

#include <array>
#include <cstdint>

#include "platform/board.h"

namespace vb {

// Sources in the order of their control registers (0xFF32 + 2 * index).
enum class Irq : int { Timer = 0, Dma0, Dma1, Int0, Int1, Int2, Int3, Int4, Serial1, Serial0, Count };
constexpr int kIrqCount = static_cast<int>(Irq::Count);

// Control-register bits.
constexpr uint16_t kIcPriority = 0x0007;
constexpr uint16_t kIcMask = 0x0008;
constexpr uint16_t kIcLevel = 0x0010;  // external inputs only

class Pic : public IoDevice {
 public:
  explicit Pic(Board& board);

  uint16_t io_read(uint16_t port) override;
  void io_write(uint16_t port, uint16_t value) override;

  // A source's request line. External inputs latch a rising edge in edge mode
  // and follow the level in level mode; the serial channels are level sources.
  void set_line(Irq src, bool active);
  // An edge request of an internal source (DMA, or timer n for Irq::Timer).
  void request(Irq src, int timer = 0);

  // The interrupt type to take next, or -1. acknowledge() takes it: the
  // source goes in service and an edge request is cleared.
  int pending_type() const;
  int acknowledge();

  uint16_t control(Irq src) const { return control_[idx(src)]; }
  uint16_t in_service() const { return in_service_; }
  static Irq source_of_type(uint8_t type, bool* ok);

 private:
  static int idx(Irq s) { return static_cast<int>(s); }
  bool requesting(int i) const;
  int best_source() const;
  int find_best() const;
  int type_of(int i) const;
  void end_of_interrupt(uint16_t value);
  void changed();

  Board& board_;
  std::array<uint16_t, kIrqCount> control_{};
  std::array<bool, kIrqCount> line_{};
  std::array<bool, kIrqCount> latched_{};
  std::array<bool, 3> timer_req_{};
  uint16_t in_service_ = 0;
  uint16_t priority_mask_ = 7;
  static constexpr int kUnknown = -2;
  mutable int best_ = kUnknown;  // best_source() until the state changes
};

}  // namespace vb
