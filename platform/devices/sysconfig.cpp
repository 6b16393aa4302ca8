#include "platform/devices/sysconfig.h"

namespace vb {

SysConfig::SysConfig(Board& board) : board_(board) {
  // Mapped first, so that every later model takes its own ports over.
  board_.map_io(0xFF00, 0xFFFF, this);
}

uint16_t SysConfig::io_read(uint16_t port) {
  if (port == 0xFFF4) return board_.profile().cpu_mhz == 80 ? 0x85D9 : 0x0000;
  return regs_[(port - 0xFF00) / 2];
}

void SysConfig::io_write(uint16_t port, uint16_t value) {
  if (port == 0xFFF4) return;
  regs_[(port - 0xFF00) / 2] = value;
}

}  // namespace vb
