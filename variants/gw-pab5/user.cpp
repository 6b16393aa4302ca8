// User module of gw-pab5: the reference image's hooks on the PAB5 board.
#include "user/user.h"
#include "variants/gw-pab5/pab5.h"

namespace {

constexpr float kFullScale = 32767.0f;
constexpr float kVolts = 5.0f;
constexpr int kBoardBits = 4;

}  // namespace

int16_t ScanIoboard(int16_t step) {
  switch (step) {
    case 0:
    case 1:
    case 2:
      iMemory_AI[step] = ScaledToRegister(PAB5_AnalogIn(step) / kVolts * kFullScale);
      return int16_t(step + 1);
    case 3:
      PAB5_AnalogOut(0, iMemory_AO[0] / kFullScale * kVolts);
      return 4;
    case 4:
      BitsToDiscreteInputs(PAB5_Read_All_DI(), kBoardBits);
      return 5;
    case 5:
      PAB5_Write_All_DO(CoilsToBits(kBoardBits));
      return 0;
    default:
      return 0;
  }
}

int UserInit() {
  BindUserTables();
  int mask = PAB5_Init();
  Port9999 = 0;
  return mask;
}

void UserLoopFun() {
  ScanModbusPort();
  iScanUserProcess = ScanUserProcess(iScanUserProcess);
  iScanIoboardProcess = ScanIoboard(iScanIoboardProcess);
}
