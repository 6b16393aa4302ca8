/*
 * Drives and reads 32 processor pins through two banks of mode, direction and data registers. Pins
 * in a bank share each register, so a change is a read-modify-write with interrupts masked;
 * otherwise a handler that changes a neighbouring pin in between would have its change
 * overwritten. The previous interrupt state is restored afterwards, which lets these calls run
 * inside code that is already masked. The general pin calls ignore numbers outside 0 to 31.
 */
#include "board/pio.h"

#include "platform/cpu.h"

int Pio_HighRam = 24;

namespace {

constexpr uint16_t kMode[2] = {0xFF70, 0xFF76};
constexpr uint16_t kDir[2] = {0xFF72, 0xFF78};
constexpr uint16_t kData[2] = {0xFF74, 0xFF7A};
constexpr uint16_t kClockBit = 1u << 10;  // PIO26 in 0xFF7A

// Pin 26 gives bit 10, mask 0x0400, in bank 1, whose data register is 0xFF7A.
uint16_t bit_of(int pin) { return uint16_t(1u << (pin & 15)); }
int bank_of(int pin) { return pin >> 4; }

// One masked read-modify-write of the data register.
void change_data(int pin, bool set) {
  cpu_flags_t f = save_flags_disable();
  uint16_t port = kData[bank_of(pin)];
  uint16_t v = inpw(port);
  v = set ? uint16_t(v | bit_of(pin)) : uint16_t(v & ~bit_of(pin));
  outpw(port, v);
  restore_flags(f);
}

}  // namespace

void SetPioDir(int pin, int mode) {
  if (pin < 0 || pin > 31 || mode < 0 || mode > 3) return;
  // A mode picks one bit for each register: mode 0 sets the mode bit and clears the direction bit,
  // mode 1 does the reverse, mode 2 sets both and mode 3 clears both.
  static constexpr bool kModeBit[4] = {true, false, true, false};
  static constexpr bool kDirBit[4] = {false, true, true, false};
  int b = bank_of(pin);
  uint16_t bit = bit_of(pin);
  cpu_flags_t f = save_flags_disable();
  uint16_t m = inpw(kMode[b]);
  uint16_t d = inpw(kDir[b]);
  m = kModeBit[mode] ? uint16_t(m | bit) : uint16_t(m & ~bit);
  d = kDirBit[mode] ? uint16_t(d | bit) : uint16_t(d & ~bit);
  outpw(kMode[b], m);
  outpw(kDir[b], d);
  restore_flags(f);
}

void SetPio(int pin, int level) {
  if (pin < 0 || pin > 31) return;
  change_data(pin, level != 0);
}

void TogglePio(int pin) {
  if (pin < 0 || pin > 31) return;
  cpu_flags_t f = save_flags_disable();
  uint16_t port = kData[bank_of(pin)];
  outpw(port, uint16_t(inpw(port) ^ bit_of(pin)));
  restore_flags(f);
}

static void pulse(int pin, bool first) {
  if (pin < 0 || pin > 31) return;
  cpu_flags_t f = save_flags_disable();
  uint16_t port = kData[bank_of(pin)];
  uint16_t v = inpw(port);
  // Both levels come from one read, so the other output bits are written unchanged twice. The pin
  // ends at the second level whatever it was before.
  uint16_t hi = uint16_t(v | bit_of(pin)), lo = uint16_t(v & ~bit_of(pin));
  outpw(port, first ? hi : lo);
  outpw(port, first ? lo : hi);
  restore_flags(f);
}

void SetPioHighLow(int pin) { pulse(pin, true); }
void SetPioLowHigh(int pin) { pulse(pin, false); }

// A high pin gives its mask, not 1: pin 14 reads as 0x4000. Test for nonzero.
uint16_t GetPio(int pin) {
  if (pin < 0 || pin > 31) return 0;
  return inpw(kData[bank_of(pin)]) & bit_of(pin);
}

#define NAMED_PIN(name, pin)                              \
  void Set##name##Dir(int mode) { SetPioDir(pin, mode); } \
  void Set##name##High() { SetPio(pin, 1); }              \
  void Set##name##Low() { SetPio(pin, 0); }               \
  uint16_t Get##name() { return GetPio(pin); }

NAMED_PIN(Dio14, 14)
NAMED_PIN(Dio4, 4)
NAMED_PIN(Dio9, 9)
NAMED_PIN(Ti0, 11)
NAMED_PIN(To1, 1)

#undef NAMED_PIN

void ClockHigh() { change_data(26, true); }
void ClockLow() { change_data(26, false); }

void ClockHighLow() {
  cpu_flags_t f = save_flags_disable();
  uint16_t v = inpw(0xFF7A);
  outpw(0xFF7A, uint16_t(v | kClockBit));
  outpw(0xFF7A, uint16_t(v & ~kClockBit));
  restore_flags(f);
}

void ClockHighLow_1() {
  cpu_flags_t f = save_flags_disable();
  uint16_t v = inpw(0xFF7A);
  outpw(0xFF7A, uint16_t(v | kClockBit));
  inpw(0xFF7A);  // the one-pass wait
  outpw(0xFF7A, uint16_t(v & ~kClockBit));
  restore_flags(f);
}

void EnableHighRam() {
  // A pin number of 32 or more turns the high-RAM control off, and GetHighRamMode then reports 1.
  if (Pio_HighRam >= 32) return;
  // The low level is written before the pin is switched to mode 0, so it does not start out
  // driving an old high level.
  SetPio(Pio_HighRam, 0);
  SetPioDir(Pio_HighRam, 0);
}

void DisableHighRam() {
  if (Pio_HighRam >= 32) return;
  SetPio(Pio_HighRam, 1);
}

uint16_t GetHighRamMode() { return Pio_HighRam >= 32 ? 1 : GetPio(Pio_HighRam); }

void SetHighRam(int level) {
  if (Pio_HighRam < 32) SetPio(Pio_HighRam, level);
}
