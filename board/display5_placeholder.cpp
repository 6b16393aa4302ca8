// Minimal five-digit display until its driver lands: shows nothing.
#include "board/display5.h"

void Init5DigitLed() {}
void SHOW5DIGITLEDWITHDOT(int, int) {}
