/*
 * Forwards the TO0 calls to the board library's general PIO functions for pin 10.
 */
#include "variants/gw-pab5/pio10.h"

#include "board/pio.h"

namespace {
constexpr int kPin = 10;
}

void SetTo0Dir(int mode) { SetPioDir(kPin, mode); }
void SetTo0High() { SetPio(kPin, 1); }
void SetTo0Low() { SetPio(kPin, 0); }
uint16_t GetTo0() { return GetPio(kPin); }
