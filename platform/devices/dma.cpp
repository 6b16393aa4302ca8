/*
 * Keeps one channel's registers and moves bytes that a caller hands in; it does not read the
 * source port itself. The caller asks takes_from about a port, then passes each byte to transfer,
 * which stores it, steps the destination and stops the channel at terminal count. A control write
 * that starts a stopped channel runs on_start.
 */
#include "platform/devices/dma.h"

#include "platform/devices/pic.h"

namespace vb {

Dma::Dma(Board& board, int channel) : board_(board), channel_(channel) { board_.map_io(base(), base() + 0x0B, this); }

bool Dma::takes_from(uint16_t port) const {
  if (!running() || (control_ & kDmaSrcMem) || (control_ & kDmaSyncMask) != kDmaSyncSource) return false;
  return (src_ & 0xFFFFF) == port;
}

void Dma::transfer(uint8_t byte) {
  if (control_ & kDmaDestMem) board_.arena()[destination()] = byte;
  if (control_ & kDmaDestInc) dst_ = (dst_ + 1) & 0xFFFFF;
  if (control_ & kDmaDestDec) dst_ = (dst_ - 1) & 0xFFFFF;
  // The count drops before the test, so a start with count 0 wraps to 0xFFFF and takes 65536
  // transfers to reach terminal count.
  --count_;
  if ((control_ & kDmaTc) && count_ == 0) {
    control_ &= uint16_t(~kDmaStart);
    ++terminal_counts_;
    if (control_ & kDmaInt) board_.pic().request(channel_ == 0 ? Irq::Dma0 : Irq::Dma1);
  }
}

uint16_t Dma::io_read(uint16_t port) {
  switch (port - base()) {
    case 0x0:
      return uint16_t(src_);
    case 0x2:
      return uint16_t((src_ >> 16) & 0xF);
    case 0x4:
      return uint16_t(dst_);
    case 0x6:
      return uint16_t((dst_ >> 16) & 0xF);
    case 0x8:
      return count_;
    case 0xA:
      return control_;
  }
  return 0;
}

void Dma::io_write(uint16_t port, uint16_t value) {
  switch (port - base()) {
    case 0x0:
      src_ = (src_ & 0xF0000) | value;
      return;
    case 0x2:
      src_ = (src_ & 0xFFFF) | (uint32_t(value & 0xF) << 16);
      return;
    case 0x4:
      dst_ = (dst_ & 0xF0000) | value;
      return;
    case 0x6:
      dst_ = (dst_ & 0xFFFF) | (uint32_t(value & 0xF) << 16);
      return;
    case 0x8:
      count_ = value;
      return;
    case 0xA: {
      // The start bit changes only together with the change bit.
      bool was_running = running();
      uint16_t start = (value & kDmaChg) ? (value & kDmaStart) : (control_ & kDmaStart);
      control_ = uint16_t((value & ~(kDmaChg | kDmaStart)) | start);
      // Runs only on the change from stopped to running; rewriting the control word of a running
      // channel does not call it again.
      if (!was_running && running() && on_start) on_start();
      return;
    }
  }
}

}  // namespace vb
