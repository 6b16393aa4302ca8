#include "user/ioboard.h"

#include <cmath>
#include <cstdio>

#include "board/pio.h"
#include "board/xeeprom.h"

namespace {

constexpr int kLeadClocks = 3;
constexpr int kConversionBits = 12;
// Rounding slack of a thousandth of a code: the single-precision gains of the
// nominal ranges would otherwise turn an exact half (0.0 V on a -5..5 V
// output is 2047.5 codes) into the code below.
constexpr double kRoundSlack = 1e-3;

// The text at a byte of block 7 when it begins with one of the lead
// characters and holds a finite number.
bool read_text(int address, const char* leads, float* value) {
  char text[kIoboardCalibrationText + 1] = {};
  XEE_MultiRead(kIoboardCalibrationBlock, address, kIoboardCalibrationText, text);
  text[kIoboardCalibrationText] = 0;
  bool lead_ok = false;
  for (const char* c = leads; *c; ++c)
    if (text[0] == *c) lead_ok = true;
  if (!lead_ok) return false;
  float v = 0;
  if (std::sscanf(text, "%f", &v) != 1 || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

void clock_pulse() {
  SetDio4High();
  SetDio4Low();
}

}  // namespace

float IoboardReadGain(int address) {
  float v = 0;
  return read_text(address, "0", &v) ? v / 100.0f : kIoboardInvalid;
}

float IoboardReadOffset(int address) {
  float v = 0;
  return read_text(address, "+-", &v) ? v : kIoboardInvalid;
}

float IoboardReadOutputGain(int address) {
  float v = IoboardReadGain(address);
  return v == 0.0f ? kIoboardInvalid : v;
}

float IoboardCalibrationOr(float value, float fallback, int bit, int* mask) {
  if (value < kIoboardInvalid) return value;
  *mask |= bit;
  return fallback;
}

int IoboardConvert() {
  SetDio9Low();
  for (int i = 0; i < kLeadClocks; ++i) clock_pulse();
  int raw = 0;
  for (int i = 0; i < kConversionBits; ++i) {
    raw = (raw << 1) | (GetDio14() ? 1 : 0);
    clock_pulse();
  }
  SetDio9High();
  return raw;
}

int IoboardOutputCode(float volts, float gain, float offset) {
  double x = (double(volts) - double(offset)) / double(gain) + 0.5 + kRoundSlack;
  if (!(x > 0)) return 0;  // also NaN
  if (x > kIoboardMaxCode) return kIoboardMaxCode;
  return int(x);
}

int IoboardBit(int value, int bit) { return bit >= 0 && bit < 16 ? (value >> bit) & 1 : 0; }

int IoboardWithBit(int value, int bit, int on) {
  if (bit < 0 || bit >= 16) return value;
  return on ? value | (1 << bit) : value & ~(1 << bit);
}
