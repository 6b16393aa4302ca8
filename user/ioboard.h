// What the expansion-board drivers (PAB4 to PAB9) share: the board's I/O
// ports, the 12-bit input conversion on PIO9 (select), PIO4 (clock) and PIO14
// (data), the calibration texts of the board EEPROM and the rounding of
// output codes.
#pragma once

#include <cstdint>

constexpr uint16_t kIoboardPort0 = 0;
constexpr uint16_t kIoboardPort1 = 1;
constexpr int kIoboardCalibrationBlock = 7;
constexpr int kIoboardCalibrationText = 8;
// The mark of an invalid calibration value.
constexpr float kIoboardInvalid = 10.0f;
constexpr int kIoboardMaxDelay = 20;
constexpr int kIoboardMaxCode = 4095;

// A gain text ('0' first, the gain x 100) or an offset text ('+' or '-'
// first) at a byte of block 7; kIoboardInvalid when it is not such a number.
float IoboardReadGain(int address);
float IoboardReadOffset(int address);
// An output gain of 0 is invalid as well.
float IoboardReadOutputGain(int address);
// The value when valid, else the default with the item's bit added to mask.
float IoboardCalibrationOr(float value, float fallback, int bit, int* mask);
// The raw input conversion, 0 to 4095.
int IoboardConvert();
// The output code of a voltage: (volts - offset) / gain rounded to the nearest
// code and limited to 0..4095 before it becomes an integer.
int IoboardOutputCode(float volts, float gain, float offset);
// Bit n of a value (0 or 1); 0 for bit numbers outside 0..15.
int IoboardBit(int value, int bit);
// The value with bit n set or cleared; unchanged for bit numbers outside 0..15.
int IoboardWithBit(int value, int bit, int on);
