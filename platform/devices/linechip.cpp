/*
 * Serves a version port and a control port from the board profile; with no chip fitted both read
 * 0x00 and control writes are dropped.
 */
#include "platform/devices/linechip.h"

namespace vb {

LineChip::LineChip(Board& board) : fitted_(board.profile().line_chip), version_(board.profile().line_chip_version) {
  board.map_io(kVersionPort, kVersionPort, this);
  board.map_io(kControlPort, kControlPort, this);
}

uint16_t LineChip::io_read(uint16_t port) {
  if (port == kVersionPort) return fitted_ ? version_ : 0x00;
  return fitted_ ? control_ : 0x00;
}

void LineChip::io_write(uint16_t port, uint16_t value) {
  if (port == kControlPort && fitted_) control_ = uint8_t(value);
}

}  // namespace vb
