// The five-digit seven-segment display behind its MAX7219 driver: data in
// PIO5, clock PIO26 (shared), load PIO6.
#pragma once

#include <cstdint>

constexpr int kFontCodes = 19;
constexpr int kCodeBlank = 16, kCodeMinus = 17, kCodePoint = 18;
extern const uint8_t ShowData[kFontCodes];

void WRITE_TO_7219(int reg, int data);
void Init5DigitLed();
void SHOW5DIGITLED(int digit, int code);
void SHOW5DIGITLEDWITHDOT(int digit, int code);
void SHOW5DIGITLEDSEG(int digit, int pattern);
