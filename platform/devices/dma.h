// The processor's two DMA channels: source 0xFFC0/0xFFC2, destination
// 0xFFC4/0xFFC6, transfer count 0xFFC8 and control 0xFFCA for channel 0, the
// same at 0xFFD0 for channel 1. Only what the serial channels use is modelled:
// source-synchronised byte transfers from an I/O port into the board's arena,
// requested by the serial channel whose receive requests are routed here.
// At terminal count (with TC set) the channel stops and, with INT set,
// requests interrupt type 0x0A / 0x0B.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/board.h"

namespace vb {

constexpr uint16_t kDmaDestMem = 0x8000;
constexpr uint16_t kDmaDestDec = 0x4000;
constexpr uint16_t kDmaDestInc = 0x2000;
constexpr uint16_t kDmaSrcMem = 0x1000;
constexpr uint16_t kDmaTc = 0x0200;
constexpr uint16_t kDmaInt = 0x0100;
constexpr uint16_t kDmaSyncMask = 0x00C0;
constexpr uint16_t kDmaSyncSource = 0x0040;
constexpr uint16_t kDmaChg = 0x0004;
constexpr uint16_t kDmaStart = 0x0002;
constexpr uint16_t kDmaWord = 0x0001;

class Dma : public IoDevice {
 public:
  Dma(Board& board, int channel);

  uint16_t io_read(uint16_t port) override;
  void io_write(uint16_t port, uint16_t value) override;

  bool running() const { return control_ & kDmaStart; }
  // True when the channel is started and set up to take bytes from I/O port
  // `port` on the source's requests.
  bool takes_from(uint16_t port) const;
  // One requested transfer: `byte` read from the source goes to the
  // destination.
  void transfer(uint8_t byte);

  uint32_t destination() const { return dst_ & 0xFFFFF; }
  uint16_t count() const { return count_; }
  uint16_t control() const { return control_; }
  int terminal_counts() const { return terminal_counts_; }

  // Called when the channel is started, so a held request is served.
  std::function<void()> on_start;

 private:
  uint16_t base() const { return uint16_t(0xFFC0 + 0x10 * channel_); }

  Board& board_;
  int channel_;
  uint32_t src_ = 0;
  uint32_t dst_ = 0;
  uint16_t count_ = 0;
  uint16_t control_ = 0;
  int terminal_counts_ = 0;
};

}  // namespace vb
