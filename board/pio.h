// Programmable I/O pins: modes, levels, pulses, the named pins of the
// expansion boards, the shared serial-clock pin PIO26 and the high-RAM window.
#pragma once

#include <cstdint>

extern int Pio_HighRam;

void SetPioDir(int pin, int mode);
void SetPio(int pin, int level);
void TogglePio(int pin);
void SetPioHighLow(int pin);
void SetPioLowHigh(int pin);
uint16_t GetPio(int pin);

void SetDio14Dir(int mode);
void SetDio14High();
void SetDio14Low();
uint16_t GetDio14();
void SetDio4Dir(int mode);
void SetDio4High();
void SetDio4Low();
uint16_t GetDio4();
void SetDio9Dir(int mode);
void SetDio9High();
void SetDio9Low();
uint16_t GetDio9();
void SetTi0Dir(int mode);
void SetTi0High();
void SetTi0Low();
uint16_t GetTi0();
void SetTo1Dir(int mode);
void SetTo1High();
void SetTo1Low();
uint16_t GetTo1();

void ClockHigh();
void ClockLow();
void ClockHighLow();
void ClockHighLow_1();

void EnableHighRam();
void DisableHighRam();
uint16_t GetHighRamMode();
void SetHighRam(int level);
