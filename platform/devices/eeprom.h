// Two-wire serial EEPROM on three of the processor's pins: by default the
// on-board one of 16 KiB (two address bytes, 64-byte pages) on clock PIO26
// (shared with other serial devices), data PIO3 (open drain, pulled up) and
// write-protect PIO2 (high: writes refused). A small device (one address
// byte, the upper address bits in the select byte) such as the expansion
// boards' 2 KB one takes its own geometry and pins.
//
// The device wakes only on a start condition (data falling while the clock is
// high) and goes idle at a stop (data rising while the clock is high); both are
// recognised in any phase, so clock pulses of other devices on the shared line
// are ignored between transfers. Bits are sampled on the rising clock, the
// device drives the data line only while the clock is low, and it acknowledges
// in the ninth clock. A page write buffers its bytes (the address wraps inside
// the page) and commits them after a write cycle that starts at a stop that
// follows a whole data byte; during the cycle the device does not acknowledge
// its select byte. The image is saved to its state file (whole, atomically)
// as each write cycle starts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/board.h"
#include "platform/host/statefile.h"

namespace vb {

class Eeprom24 {
 public:
  static constexpr size_t kSize = 16 * 1024;
  static constexpr unsigned kPage = 64;
  static constexpr Time kWriteCycle = 5 * kMs;
  static constexpr int kClockPin = 26, kDataPin = 3, kWpPin = 2;
  static constexpr uint8_t kSelect = 0xA0;

  struct Geometry {
    size_t size = kSize;
    unsigned page = kPage;
    int address_bytes = 2;  // 1: the bits above 8 go in select bits 1-3
    int clock_pin = kClockPin, data_pin = kDataPin, wp_pin = kWpPin;
  };

  // An empty path keeps the image in memory only.
  Eeprom24(Board& board, std::string path);
  Eeprom24(Board& board, std::string path, const Geometry& geometry);

  std::vector<uint8_t>& bytes() { return image_.bytes(); }
  // The image had no state file yet: a chip as it leaves the maker.
  bool is_new() const { return image_.created(); }
  // What the maker programs into a new chip: the Ethernet address of the
  // network identity block (block 7, bytes 212-217) with its check byte (229,
  // the complement of the bytes' sum); the image is saved at once.
  void program_identity(const std::array<uint8_t, 6>& mac);
  // No device on the bus: nothing is ever acknowledged.
  void set_absent(bool absent) { absent_ = absent; }
  // After `after` more acknowledges, the next n the device would give are
  // withheld.
  void drop_acks(int n, int after = 0) {
    drop_acks_ = n;
    keep_acks_ = after;
  }
  bool busy() const { return busy_; }
  int write_cycles() const { return write_cycles_; }
  // End a write cycle in progress and save the image.
  void flush();

 private:
  enum class Phase { Idle, Select, ReadSelected, WordHigh, WordLow, WriteData, ReadData, Ignore };

  void on_clock(bool level);
  void hear_clock();
  void on_data(bool level);
  void on_start();
  void on_stop();
  void clock_rising();
  void clock_falling();
  void byte_received();
  bool give_ack();
  void drive_data(int level);
  void load_read_byte();
  void begin_write_cycle();
  void end_write_cycle();
  bool data_level() const;

  Board& board_;
  Geometry geo_;
  StateImage image_;
  Phase phase_ = Phase::Idle;
  int clock_ear_ = 0;
  int bits_ = 0;  // clock pulses of the current byte, 9 = acknowledge clock
  uint8_t shift_ = 0;
  bool acked_ = false;
  uint8_t word_high_ = 0;
  uint16_t address_ = 0;
  std::vector<std::pair<uint16_t, uint8_t>> pending_;  // accepted, not yet stopped
  bool busy_ = false;
  Board::EventId cycle_event_ = 0;
  int write_cycles_ = 0;
  bool absent_ = false;
  int drop_acks_ = 0;
  int keep_acks_ = 0;
};

}  // namespace vb
