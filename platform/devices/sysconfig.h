// The rest of the peripheral control block: a register file that reads back
// what was written (system configuration 0xFFF0 with the clock-output bits,
// auxiliary configuration 0xFFF2, chip selects and the like), plus the
// processor register at 0xFFF4 that reads 0x85D9 on the 80 MHz part.
#pragma once

#include <array>

#include "platform/board.h"

namespace vb {

class SysConfig : public IoDevice {
 public:
  explicit SysConfig(Board& board);
  uint16_t io_read(uint16_t port) override;
  void io_write(uint16_t port, uint16_t value) override;
  uint16_t reg(uint16_t port) const { return regs_[(port - 0xFF00) / 2]; }

 private:
  Board& board_;
  std::array<uint16_t, 128> regs_{};
};

}  // namespace vb
