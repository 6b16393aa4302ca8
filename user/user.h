// The user module of the board images: the Modbus memory tables, the state
// of the main-loop machines, and the parts that every image shares with the
// reference image (the Modbus service of one serial port per pass, the
// demonstration machine, the scaling of board values into registers).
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

// Binds the four tables to the gateway with their 100-entry bounds.
void BindUserTables();
// The Modbus work of serial port iScanCOMPort (when the server opened it),
// then on to the next port.
void ScanModbusPort();
// One step of the image's board machine; returns the next step.
int16_t ScanIoboard(int16_t step);
// The demonstration machine: input register 16 := 0x5A1E, discrete input 17 := 1.
int16_t ScanUserProcess(int16_t step);
// A scaled value as a register: toward zero, saturated at the 16-bit range.
int16_t ScaledToRegister(float value);
// Discrete inputs 0..count-1 from the bits of a board's input word.
void BitsToDiscreteInputs(int bits, int count);
// The bits of coils 0..count-1 (a coil is on when its byte is non-zero).
int CoilsToBits(int count);
