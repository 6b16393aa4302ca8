// User module of gw-pab9: the reference image's hooks on the PAB9 board,
// whose inputs are read in every pass.
#include "user/user.h"
#include "variants/gw-pab9/pab9.h"

namespace {
constexpr int kInputBits = 14;
}

int16_t ScanIoboard(int16_t step) {
  if (step == 0) BitsToDiscreteInputs(PAB9_Read_All_DI(), kInputBits);
  return 0;
}

int UserInit() {
  BindUserTables();
  int result = PAB9_Init();
  Port9999 = 0;
  return result;
}

void UserLoopFun() {
  ScanModbusPort();
  iScanIoboardProcess = ScanIoboard(iScanIoboardProcess);
}
