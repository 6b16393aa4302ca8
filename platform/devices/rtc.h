// Battery-backed real-time clock on a three-wire interface: chip enable PIO12
// (pulled down in the chip), data PIO13, clock PIO26 (shared with other serial
// devices). It listens to the clock only while its chip enable is high, so the
// other devices' traffic on the shared clock never reaches it, and it drives
// the data line only while it is enabled and answering a read.
//
// A transfer: a command byte (bit 0 read, bits 1-5 the register, 0xBE/0xBF
// the burst of registers 0-7), least significant bit first, sampled on the
// rising clock; then data bytes in, or out on the falling clock (the first bit
// after the last falling edge of the command). Registers 0-6 are the BCD time
// (seconds with the halt flag in bit 7, minutes, 24-hour hours, day, month,
// day of the week 1-7, year in the century), 7 the control register (bit 7
// protects the others from writes). A burst write takes effect only when all
// eight bytes arrived.
//
// The time is the host's clock plus an offset: writing the time stores the
// offset, so a time the firmware sets runs on across restarts. The offset,
// the halt state, the day-of-week shift and the control register are kept in
// a state file (rtc.txt), written atomically after every write.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/board.h"

namespace vb {

class ThreeWireRtc {
 public:
  static constexpr int kEnablePin = 12, kDataPin = 13, kClockPin = 26;
  using Clock = std::function<int64_t()>;  // seconds since 1970, UTC

  // An empty path keeps the state in memory only; clock defaults to the
  // host's wall clock.
  ThreeWireRtc(Board& board, std::string path, Clock clock = nullptr);

  // The eight registers as a burst read would give them now.
  void registers(uint8_t out[8]) const;
  int64_t offset() const { return offset_; }
  bool halted() const { return halted_; }
  int transfers() const { return transfers_; }

 private:
  void on_enable(bool level);
  void on_clock(bool level);
  void command_done();
  void byte_in(uint8_t b);
  void drive_next_bit();
  void write_register(int reg, uint8_t value);
  void write_time(const uint8_t regs[7]);
  int64_t seconds_now() const;
  void load();
  void save() const;

  Board& board_;
  std::string path_;
  Clock clock_;
  int64_t offset_ = 0;  // clock time - host time
  bool halted_ = false;
  int64_t held_ = 0;   // the time while halted
  int dow_shift_ = 0;  // day-of-week register - weekday of the date (mod 7)
  uint8_t control_ = 0;

  bool enabled_ = false;
  int clock_ear_ = 0;
  int bits_ = 0;
  uint8_t shift_ = 0;
  uint8_t command_ = 0;
  bool have_command_ = false;
  bool reading_ = false;
  uint8_t out_[8] = {};
  int out_bytes_ = 0;
  int out_bit_ = 0;
  uint8_t in_[8] = {};
  int in_bytes_ = 0;
  int transfers_ = 0;
};

}  // namespace vb
