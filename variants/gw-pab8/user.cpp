// User module of gw-pab8: the reference image's hooks on the PAB8 board,
// without the demonstration machine.
#include "user/user.h"
#include "variants/gw-pab8/pab8.h"

namespace {

constexpr int kInputBits = 6;
constexpr int kOutputBits = 7;

}  // namespace

int16_t ScanIoboard(int16_t step) {
  switch (step) {
    case 0:
      BitsToDiscreteInputs(PAB8_Read_All_DI(), kInputBits);
      return 1;
    case 1:
      PAB8_Write_All_DO(CoilsToBits(kOutputBits));
      return 0;
    default:
      return 0;
  }
}

int UserInit() {
  BindUserTables();
  int result = PAB8_Init();
  Port9999 = 0;
  return result;
}

void UserLoopFun() {
  ScanModbusPort();
  iScanIoboardProcess = ScanIoboard(iScanIoboardProcess);
}
