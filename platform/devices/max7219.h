// MAX7219 display driver on the processor's pins: data in PIO5, clock PIO26
// (shared with the EEPROM, the clock chip and the expansion boards), load
// PIO6. Every rising clock edge shifts the data level into a 16-bit register;
// a rising load edge latches the last 16 bits as one frame (address in the
// high byte), but only when at least 16 bits came since the previous load, so
// the clock traffic of other devices between frames changes nothing.
//
// The model keeps the digit and control registers and renders the five
// digits (scan limit 4, no decoding) as text: hexadecimal digits, blank,
// minus, H and P, a "." behind a digit whose point is lit and "?" for a
// pattern without a character. The text is written atomically to its state
// file when it changed, once the program waits (the board's idle hook) or at
// the latest 100 ms of board time after the first frame of a change, so that
// the file shows whole pages, not the digits of one page written in turn.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/board.h"

namespace vb {

class Max7219 {
 public:
  static constexpr int kDataPin = 5, kClockPin = 26, kLoadPin = 6;
  static constexpr int kDigits = 5;
  enum Register : uint8_t {
    kNoOp = 0x00,
    kDigit0 = 0x01,
    kDecodeMode = 0x09,
    kIntensity = 0x0A,
    kScanLimit = 0x0B,
    kShutdown = 0x0C,
    kDisplayTest = 0x0F
  };

  // An empty path keeps the text in memory only.
  Max7219(Board& board, std::string path);
  ~Max7219();
  static constexpr Time kLatestPublish = 100 * kMs;

  uint8_t reg(int address) const { return regs_[address & 15]; }
  // Every frame latched so far, in order.
  const std::vector<uint16_t>& frames() const { return frames_; }
  void clear_frames() { frames_.clear(); }
  // What the five digits show now, digit 1 (left) first.
  std::string text() const;
  // The character of a segment pattern without its point.
  static char glyph(uint8_t segments);

 private:
  void on_clock(bool level);
  void on_load(bool level);
  void latch(uint16_t frame);
  void publish();

  Board& board_;
  std::string path_;
  std::array<uint8_t, 16> regs_{};
  uint16_t shift_ = 0;
  int bits_ = 0;
  std::vector<uint16_t> frames_;
  std::string shown_;
  Board::EventId publish_event_ = 0;
};

}  // namespace vb
