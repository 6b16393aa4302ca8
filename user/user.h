// The reference image's user module: its Modbus memory tables, its state
// machines and the user hooks that the server and the gateway call.
#pragma once

#include <cstdint>

#include "modbus/modbus.h"
#include "user/userhooks.h"

constexpr int kUserTableSize = 100;
constexpr int kUserCmdReplySize = 1024;

extern int16_t iMemory_AO[kUserTableSize];
extern int16_t iMemory_AI[kUserTableSize];
extern uint8_t iMemory_DO[kUserTableSize];
extern uint8_t iMemory_DI[kUserTableSize];

extern int16_t iScanCOMPort;
extern int16_t iScanUserProcess;
extern int16_t iScanIoboardProcess;

int16_t ScanIoboard(int16_t step);
int16_t ScanUserProcess(int16_t step);
// A scaled value as a register: toward zero, saturated at the 16-bit range.
int16_t ScaledToRegister(float value);
