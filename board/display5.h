// The five-digit display.
#pragma once

void Init5DigitLed();
void SHOW5DIGITLEDWITHDOT(int digit, int code);
