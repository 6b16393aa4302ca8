// Interim declarations of what the tunnel takes from the serial drivers,
// until their own header lands.
#pragma once

#include <cstdint>

// Serial driver tables, one entry per port number 0..8.
using ComBlockFn = int (*)(const char* data, int count);
using ComIntFn = int (*)();
using ComVoidFn = void (*)();
using ComBaudFn = int (*)(uint32_t baud);
using ComFormatFn = int (*)(int data_bits, int parity, int stop_bits);
using ComVoidArgFn = void (*)(int mode);
using ComIntArgFn = int (*)(int level);
extern int16_t TriggerLevel[8];  // index port - 1
int SetBreakMode(int port, int on);
int GetCtsControlMode(int port);
int GetRtsControlMode(int port);
