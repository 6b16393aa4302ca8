// The reference image's user module: binds the memory tables, serves the
// Modbus side of one serial port per pass and moves the PAB4 board's inputs
// and outputs between the board and the tables, one group per pass.
#include "user/user.h"

#include "user/pab4.h"

namespace {

constexpr float kFullScale = 32767.0f;
constexpr int kBoardBits = 3;

}  // namespace

int16_t ScanIoboard(int16_t step) {
  switch (step) {
    case 0:
      iMemory_AI[0] = ScaledToRegister(PAB4_AnalogIn(0) / 20.0f * kFullScale);
      return 1;
    case 1:
      iMemory_AI[1] = ScaledToRegister(PAB4_AnalogIn(1) / 10.0f * kFullScale);
      return 2;
    case 2:
      PAB4_AnalogOut(0, iMemory_AO[0] / kFullScale * 10.0f);
      return 3;
    case 3:
      PAB4_AnalogOut(1, iMemory_AO[1] / kFullScale * 10.0f);
      return 4;
    case 4:
      BitsToDiscreteInputs(PAB4_Read_All_DI(), kBoardBits);
      return 5;
    case 5:
      PAB4_Write_All_DO(CoilsToBits(kBoardBits));
      return 0;
    default:
      return 0;
  }
}

int UserInit() {
  BindUserTables();
  int mask = PAB4_Init();
  Port9999 = 0;
  return mask;
}

void UserLoopFun() {
  ScanModbusPort();
  iScanUserProcess = ScanUserProcess(iScanUserProcess);
  iScanIoboardProcess = ScanIoboard(iScanIoboardProcess);
}
