// The COM2 line chip: its version byte at 0x101 and its control byte at
// 0x103 (transmit direction, frame length). Without the chip the board's
// pull-downs read 0x00 at 0x101, so the firmware sees no chip.
#pragma once

#include <cstdint>

#include "platform/board.h"

namespace vb {

class LineChip : public IoDevice {
 public:
  static constexpr uint16_t kVersionPort = 0x101;
  static constexpr uint16_t kControlPort = 0x103;

  explicit LineChip(Board& board);
  uint16_t io_read(uint16_t port) override;
  void io_write(uint16_t port, uint16_t value) override;

  bool fitted() const { return fitted_; }
  uint8_t control() const { return control_; }

 private:
  bool fitted_;
  uint8_t version_;
  uint8_t control_ = 0;
};

}  // namespace vb
