// The 32 programmable I/O pins: mode 0xFF70/0xFF76, direction 0xFF72/0xFF78,
// data 0xFF74/0xFF7A (pins 0-15 / 16-31). A pin is an output when its mode bit
// is 1 and its direction bit 0; otherwise the CPU does not drive it. The line
// is wired-AND: it is low when any driver (the CPU's output latch or a device)
// pulls it low, high when some driver drives it high and none low, and
// otherwise at its pull level (pull-up by default, the external board pull-ups
// for pins without a pull resistor). Reading the data register gives the
// latch of output pins and the line level of the others. Every change of a
// line level reaches the listeners of that pin that are heard (a device mutes
// a listener while the pin cannot concern it), pins in ascending order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/board.h"

namespace vb {

class Pio : public IoDevice {
 public:
  using Listener = std::function<void(int pin, bool level)>;
  static constexpr int kRelease = -1;

  explicit Pio(Board& board);

  uint16_t io_read(uint16_t port) override;
  void io_write(uint16_t port, uint16_t value) override;

  bool level(int pin) const { return (levels_ >> pin) & 1; }
  bool cpu_drives(int pin) const;
  bool latch(int pin) const { return (data_ >> pin) & 1; }
  int mode(int pin) const;  // 0 output, 1 input with pull, 2 input, 3 peripheral
  // A device drives a pin: 0 low, 1 high, kRelease to let go. `who` tells
  // drivers apart (any stable id, usually the device's address).
  void drive(int pin, const void* who, int level);
  void set_pull(int pin, bool up);
  // A listener of one pin, heard from the start; returns its handle.
  int listen(int pin, Listener fn);
  void hear(int handle, bool on);

 private:
  uint32_t compute_levels() const;
  void update();

  Board& board_;
  uint32_t mode_ = 0;
  uint32_t dir_ = 0xFFFFFFFFu;  // inputs with pull-up at reset
  uint32_t data_ = 0;
  uint32_t pull_up_ = 0xFFFFFFFFu;
  uint32_t levels_ = 0xFFFFFFFFu;
  std::array<std::map<const void*, bool>, 32> drivers_;
  uint32_t dev_any_ = 0;  // pins some device drives
  uint32_t dev_low_ = 0;  // pins some device pulls low
  struct Ear {
    int pin;
    bool on;
    Listener fn;
  };
  std::vector<Ear> ears_;                   // by handle
  std::array<std::vector<int>, 32> heard_;  // handles heard, per pin, in listening order
  uint32_t heard_pins_ = 0;                 // pins with a listener heard
  std::vector<int> calling_;                // the handles of the pin being told
  bool updating_ = false;
  bool again_ = false;
};

}  // namespace vb
