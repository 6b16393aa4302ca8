/*
 * Chooses which interrupt type the processor takes next from request lines, latched edges and
 * timer requests. Sources report through set_line() and request(); acknowledge() puts the winner
 * in service, where it blocks sources of the same or lower priority until an end of interrupt
 * clears it. The choice is cached, so a change to any state it depends on must come with a call of
 * changed(), or pending_type() would return a stale answer.
 */
#include "platform/devices/pic.h"

#include <algorithm>

namespace vb {

namespace {
// The three timers share one source, with one control register and one in-service bit, but have a
// type each; timer 0 goes first when several request.
constexpr uint8_t kTimerTypes[3] = {0x08, 0x12, 0x13};
constexpr uint8_t kTypes[kIrqCount] = {0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x14};
bool is_external(int i) { return i >= static_cast<int>(Irq::Int0) && i <= static_cast<int>(Irq::Int4); }
bool is_level_internal(int i) { return i == static_cast<int>(Irq::Serial0) || i == static_cast<int>(Irq::Serial1); }
}  // namespace

Pic::Pic(Board& board) : board_(board) {
  control_.fill(kIcMask | 7);
  board_.map_io(0xFF22, 0xFF44, this);
}

Irq Pic::source_of_type(uint8_t type, bool* ok) {
  *ok = true;
  if (type == 0x12 || type == 0x13) return Irq::Timer;
  for (int i = 0; i < kIrqCount; ++i)
    if (kTypes[i] == type) return static_cast<Irq>(i);
  *ok = false;
  return Irq::Timer;
}

bool Pic::requesting(int i) const {
  if (i == idx(Irq::Timer)) return timer_req_[0] || timer_req_[1] || timer_req_[2];
  if (is_level_internal(i)) return line_[i];
  // In level mode the request lasts only as long as the line is active; latched edges count in
  // edge mode.
  if (is_external(i) && (control_[i] & kIcLevel)) return line_[i];
  return latched_[i];
}

int Pic::type_of(int i) const {
  if (i == idx(Irq::Timer)) {
    for (int t = 0; t < 3; ++t)
      if (timer_req_[t]) return kTimerTypes[t];
  }
  return kTypes[i];
}

int Pic::best_source() const {
  // -1, nothing to take, is a valid cached answer, so the mark for unknown is a different value,
  // -2.
  if (best_ == kUnknown) best_ = find_best();
  return best_;
}

int Pic::find_best() const {
  bool any = timer_req_[0] || timer_req_[1] || timer_req_[2];
  for (int i = 0; i < kIrqCount && !any; ++i) any = line_[i] || latched_[i];
  if (!any) return -1;
  // Fully nested: a source is blocked by any in-service source of the same or
  // a higher priority (lower number).
  int blocking = 8;
  // With a priority 3 source in service only priorities 0-2 can pass; the starting 8 blocks
  // nothing.
  for (int i = 0; i < kIrqCount; ++i)
    if (in_service_ & (1u << i)) blocking = std::min(blocking, int(control_[i] & kIcPriority));
  int best = -1;
  int best_pr = 8;
  for (int i = 0; i < kIrqCount; ++i) {
    if (!requesting(i) || (control_[i] & kIcMask)) continue;
    int pr = control_[i] & kIcPriority;
    if (pr > priority_mask_ || pr >= blocking) continue;
    // Strictly lower, so among equal priorities the source with the lower index wins.
    if (pr < best_pr) {
      best = i;
      best_pr = pr;
    }
  }
  return best;
}

int Pic::pending_type() const {
  int i = best_source();
  return i < 0 ? -1 : type_of(i);
}

int Pic::acknowledge() {
  int i = best_source();
  if (i < 0) return -1;
  // Read before the request is cleared, since a timer's type comes from its request bits.
  int type = type_of(i);
  in_service_ |= uint16_t(1u << i);
  if (i == idx(Irq::Timer)) {
    for (int t = 0; t < 3; ++t)
      if (kTimerTypes[t] == type) timer_req_[t] = false;
  } else {
    latched_[i] = false;
  }
  changed();
  return type;
}

void Pic::set_line(Irq src, bool active) {
  int i = idx(src);
  // Only a change from inactive to active latches, so repeating an active line adds no request.
  if (active && !line_[i] && is_external(i) && !(control_[i] & kIcLevel)) latched_[i] = true;
  line_[i] = active;
  changed();
}

void Pic::request(Irq src, int timer) {
  if (src == Irq::Timer)
    timer_req_[timer] = true;
  else
    latched_[idx(src)] = true;
  changed();
}

// Interrupts are taken at the end of the current platform call; the next
// source is found again once the state changed.
void Pic::changed() { best_ = kUnknown; }

void Pic::end_of_interrupt(uint16_t value) {
  if (value & 0x8000) {  // non-specific: the highest-priority source in service
    int best = -1;
    for (int i = 0; i < kIrqCount; ++i)
      if ((in_service_ & (1u << i)) && (best < 0 || (control_[i] & 7) < (control_[best] & 7))) best = i;
    if (best >= 0) in_service_ &= uint16_t(~(1u << best));
    changed();
    return;
  }
  bool ok;
  // A specific end names the type: 0x0C clears the bit of Int0, while 0x08, 0x12 and 0x13 all
  // clear the one timer bit. An unknown type clears nothing.
  Irq src = source_of_type(uint8_t(value & 0x1F), &ok);
  if (ok) in_service_ &= uint16_t(~(1u << idx(src)));
  changed();
}

uint16_t Pic::io_read(uint16_t port) {
  switch (port) {
    case 0xFF24: {  // poll: acknowledges
      int t = acknowledge();
      return t < 0 ? 0 : uint16_t(0x8000 | t);
    }
    // The same value as a poll but without taking the interrupt; bit 15 marks a valid type, as in
    // 0x800C for Int0.
    case 0xFF26: {
      int t = pending_type();
      return t < 0 ? 0 : uint16_t(0x8000 | t);
    }
    case 0xFF28: {
      uint16_t m = 0;
      for (int i = 0; i < kIrqCount; ++i)
        if (control_[i] & kIcMask) m |= uint16_t(1u << i);
      return m;
    }
    case 0xFF2A:
      return priority_mask_;
    case 0xFF2C:
      return in_service_;
    case 0xFF2E: {
      uint16_t r = 0;
      for (int i = 0; i < kIrqCount; ++i)
        if (requesting(i)) r |= uint16_t(1u << i);
      return r;
    }
    case 0xFF30:
      return uint16_t(timer_req_[0] | (timer_req_[1] << 1) | (timer_req_[2] << 2));
    default:
      if (port >= 0xFF32 && port <= 0xFF44 && !(port & 1)) return control_[(port - 0xFF32) / 2];
      return 0;
  }
}

void Pic::io_write(uint16_t port, uint16_t value) {
  // Once up front is enough: nothing below looks for the best source before the new values are
  // stored.
  changed();
  switch (port) {
    case 0xFF22:
      end_of_interrupt(value);
      return;
    case 0xFF28:
      for (int i = 0; i < kIrqCount; ++i)
        control_[i] = uint16_t((control_[i] & ~kIcMask) | ((value >> i) & 1 ? kIcMask : 0));
      return;
    case 0xFF2A:
      priority_mask_ = value & 7;
      return;
    case 0xFF2C:
      in_service_ = value & ((1u << kIrqCount) - 1);
      return;
    case 0xFF30:
      for (int t = 0; t < 3; ++t) timer_req_[t] = (value >> t) & 1;
      return;
    default:
      if (port >= 0xFF32 && port <= 0xFF44 && !(port & 1)) {
        int i = (port - 0xFF32) / 2;
        // Bits 4-6, the level bit among them, are kept for external inputs only.
        control_[i] = value & (is_external(i) ? 0x7F : 0x0F);
      }
  }
}

}  // namespace vb
