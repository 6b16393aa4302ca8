#include "board/display5.h"

#include "board/pio.h"
#include "platform/cpu.h"

// Bit 7 the point, bits 6..0 the segments A..G.
const uint8_t ShowData[kFontCodes] = {0x7E, 0x30, 0x6D, 0x79, 0x33, 0x5B, 0x5F, 0x72, 0x7F, 0x73,
                                      0x77, 0x1F, 0x4E, 0x3D, 0x4F, 0x47, 0x00, 0x01, 0x80};

namespace {

constexpr int kDataPin = 5, kLoadPin = 6;
constexpr uint16_t kPins0to15 = 0xFF74;
constexpr uint8_t kPoint = 0x80;

void SetDataBit(bool high) {
  cpu_flags_t f = save_flags_disable();
  uint16_t v = inpw(kPins0to15);
  outpw(kPins0to15, high ? uint16_t(v | (1u << kDataPin)) : uint16_t(v & ~(1u << kDataPin)));
  restore_flags(f);
}

// A code outside the font shows blank instead of reading past it.
uint8_t Pattern(int code) { return code >= 0 && code < kFontCodes ? ShowData[code] : 0; }

}  // namespace

void WRITE_TO_7219(int reg, int data) {
  uint16_t frame = uint16_t(((reg & 0xFF) << 8) | (data & 0xFF));
  for (int bit = 15; bit >= 0; --bit) {
    SetDataBit((frame >> bit) & 1);
    ClockHighLow();
  }
  SetPioLowHigh(kLoadPin);
}

void Init5DigitLed() {
  SetPio(kLoadPin, 1);  // idle high before the pins become outputs: no latch edge
  SetPioDir(kLoadPin, 0);
  SetPioDir(kDataPin, 0);
  ClockLow();  // a clock left high would swallow the first bit's rising edge
  WRITE_TO_7219(0x0C, 1);
  WRITE_TO_7219(0x0F, 0);
  WRITE_TO_7219(0x09, 0);
  WRITE_TO_7219(0x0A, 7);
  WRITE_TO_7219(0x0B, 4);
}

void SHOW5DIGITLED(int digit, int code) { WRITE_TO_7219(digit, Pattern(code)); }
void SHOW5DIGITLEDWITHDOT(int digit, int code) { WRITE_TO_7219(digit, Pattern(code) | kPoint); }
void SHOW5DIGITLEDSEG(int digit, int pattern) { WRITE_TO_7219(digit, pattern); }
