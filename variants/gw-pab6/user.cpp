// User module of gw-pab6: the reference image's hooks on the PAB6 board.
#include "user/user.h"
#include "variants/gw-pab6/pab6.h"

namespace {

constexpr float kRegisterPerVolt = 3276.7f;  // 10 V is 32767
constexpr int kInputs = 4;
constexpr int kOutputBits = 6;

}  // namespace

int16_t ScanIoboard(int16_t step) {
  if (step >= 0 && step < kInputs) {
    iMemory_AI[step] = ScaledToRegister(PAB6_AnalogIn(step) * kRegisterPerVolt);
    return int16_t(step + 1);
  }
  if (step == kInputs) PAB6_Write_All_DO(CoilsToBits(kOutputBits));
  return 0;
}

int UserInit() {
  BindUserTables();
  int mask = PAB6_Init();
  Port9999 = 0;
  return mask;
}

void UserLoopFun() {
  ScanModbusPort();
  iScanUserProcess = ScanUserProcess(iScanUserProcess);
  iScanIoboardProcess = ScanIoboard(iScanIoboardProcess);
}
