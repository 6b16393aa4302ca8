/*
 * Works out the levels of 32 pins from the CPU's registers, the devices' drives and the pulls, and
 * tells listeners about changes. Register writes, drive() and set_pull() end in update(), which
 * compares new levels with old ones and calls the listeners of each changed pin. A listener may
 * drive pins itself; update() then makes another pass instead of nesting.
 */
#include "platform/devices/pio.h"

#include <algorithm>

namespace vb {

Pio::Pio(Board& board) : board_(board) {
  board_.map_io(0xFF70, 0xFF7A, this);
  levels_ = compute_levels();
}

int Pio::mode(int pin) const {
  bool m = (mode_ >> pin) & 1;
  bool d = (dir_ >> pin) & 1;
  if (m && !d) return 0;
  if (!m && d) return 1;
  if (m && d) return 2;
  return 3;
}

bool Pio::cpu_drives(int pin) const { return mode(pin) == 0; }

uint32_t Pio::compute_levels() const {
  uint32_t cpu = mode_ & ~dir_;  // pins the CPU drives
  uint32_t any = cpu | dev_any_;
  uint32_t low = (cpu & ~data_) | dev_low_;
  // One low driver beats all high ones; the pull counts only where nobody drives.
  return (any & ~low) | (~any & pull_up_);
}

void Pio::update() {
  if (updating_) {  // a listener changed a line: settle after it returns
    again_ = true;
    return;
  }
  updating_ = true;
  do {
    again_ = false;
    uint32_t now = compute_levels();
    uint32_t diff = (now ^ levels_) & heard_pins_;
    // Stored before the calls, so listeners run with all levels of this pass in place. Pins that
    // change together are reported lowest number first.
    levels_ = now;
    while (diff) {
      int pin = __builtin_ctz(diff);
      diff &= diff - 1;
      // A listener may change who hears this pin: the ones heard now get it.
      calling_.assign(heard_[pin].begin(), heard_[pin].end());
      for (int h : calling_) ears_[size_t(h)].fn(pin, (now >> pin) & 1);
    }
  } while (again_);
  updating_ = false;
}

void Pio::drive(int pin, const void* who, int level) {
  if (pin < 0 || pin > 31) return;
  auto& drivers = drivers_[pin];
  if (level == kRelease)
    drivers.erase(who);
  else
    drivers[who] = level != 0;
  uint32_t bit = 1u << pin;
  bool low = false;
  // Recomputed from the drivers that remain, because one device letting go must not lift a low
  // that another still holds.
  for (auto& [id, lvl] : drivers) low |= !lvl;
  dev_any_ = drivers.empty() ? dev_any_ & ~bit : dev_any_ | bit;
  dev_low_ = low ? dev_low_ | bit : dev_low_ & ~bit;
  update();
}

void Pio::set_pull(int pin, bool up) {
  if (up)
    pull_up_ |= 1u << pin;
  else
    pull_up_ &= ~(1u << pin);
  update();
}

int Pio::listen(int pin, Listener fn) {
  int handle = int(ears_.size());
  ears_.push_back({pin, false, std::move(fn)});
  hear(handle, true);
  return handle;
}

void Pio::hear(int handle, bool on) {
  Ear& ear = ears_[size_t(handle)];
  // Without this a repeated call would enter the handle twice or erase one that is not in the
  // list.
  if (ear.on == on) return;
  ear.on = on;
  auto& list = heard_[ear.pin];
  // Kept in handle order, so listeners run in the order they registered even after being switched
  // off and on.
  if (on)
    list.insert(std::upper_bound(list.begin(), list.end(), handle), handle);
  else
    list.erase(std::find(list.begin(), list.end(), handle));
  heard_pins_ = list.empty() ? heard_pins_ & ~(1u << ear.pin) : heard_pins_ | (1u << ear.pin);
}

uint16_t Pio::io_read(uint16_t port) {
  int shift = port >= 0xFF76 ? 16 : 0;
  switch (port) {
    case 0xFF70:
    case 0xFF76:
      return uint16_t(mode_ >> shift);
    case 0xFF72:
    case 0xFF78:
      return uint16_t(dir_ >> shift);
    case 0xFF74:
    case 0xFF7A: {
      uint32_t outputs = mode_ & ~dir_;
      // Pins the CPU drives read back the data register, even while a device holds the line low;
      // the others read the line.
      uint32_t v = (data_ & outputs) | (levels_ & ~outputs);
      return uint16_t(v >> shift);
    }
  }
  return 0;
}

void Pio::io_write(uint16_t port, uint16_t value) {
  int shift = port >= 0xFF76 ? 16 : 0;
  uint32_t mask = 0xFFFFu << shift;
  uint32_t v = uint32_t(value) << shift;
  switch (port) {
    case 0xFF70:
    case 0xFF76:
      mode_ = (mode_ & ~mask) | v;
      break;
    case 0xFF72:
    case 0xFF78:
      dir_ = (dir_ & ~mask) | v;
      break;
    case 0xFF74:
    case 0xFF7A:
      data_ = (data_ & ~mask) | v;
      break;
    default:
      return;
  }
  update();
}

}  // namespace vb
