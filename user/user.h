// The user-module library that every image links: the four Modbus memory
// tables, the Modbus service of one opened serial port per pass, the hooks
// that every image answers alike, and what the board images share (the
// demonstration machine, the step machine of a board, the scaling of board
// values into registers). An image's own file defines UserInit and
// UserLoopFun, and a board image its ScanIoboard.
#pragma once

#include <cstdint>

#include "modbus/modbus.h"
#include "server/talm.h"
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
// The Modbus work of serial port iScanCOMPort by its mode (RTU slave, ASCII
// slave, gateway) when the server opened it, then on to the next port.
void ScanModbusPort();
// Whether the port is left to the user module (mode 2).
bool PortProgrammed(int16_t port);

// The image's own machine; the library's is the board images' demonstration
// machine (input register 16 := 0x5A1E, discrete input 17 := 1).
int16_t ScanUserProcess(int16_t step);

// One step of the image's board machine; returns the next step.
int16_t ScanIoboard(int16_t step);
// The board images' start: the tables bound, the board's driver started
// (its result is the hook's), the tunnel's port 9999 closed.
int StartBoardImage(int (*board_init)());
// One pass of a board image: one serial port's Modbus service, the
// demonstration machine when the image runs it, one board step.
void BoardImagePass(bool demo);
// A board machine as a table of steps: runs step `step` and returns the
// next (0 after the last); a step outside the table does nothing and gives 0.
using BoardStep = void (*)();
int16_t RunBoardStep(const BoardStep* steps, int count, int16_t step);
template <int N>
int16_t RunBoardStep(const BoardStep (&steps)[N], int16_t step) {
  return RunBoardStep(steps, N, step);
}

// A scaled value as a register: toward zero, saturated at the 16-bit range.
int16_t ScaledToRegister(float value);
// Discrete inputs 0..count-1 from the bits of a board's input word.
void BitsToDiscreteInputs(int bits, int count);
// The bits of coils 0..count-1 (a coil is on when its byte is non-zero).
int CoilsToBits(int count);
