// User module of gw-pab7: the reference image's hooks on the PAB7 board,
// without the demonstration machine.
#include "user/user.h"
#include "variants/gw-pab7/pab7.h"

namespace {

constexpr float kRegisterPerMa = 1638.35f;  // 20 mA is 32767

void read_inputs(int first, int last) {
  for (int ch = first; ch <= last; ++ch) iMemory_AI[ch] = ScaledToRegister(PAB7_AnalogIn(ch) * kRegisterPerMa);
}

}  // namespace

int16_t ScanIoboard(int16_t step) {
  switch (step) {
    case 0:
      read_inputs(0, 2);
      return 1;
    case 1:
      read_inputs(3, 6);
      return 0;
    default:
      return 0;
  }
}

int UserInit() {
  BindUserTables();
  int mask = PAB7_Init();
  Port9999 = 0;
  return mask;
}

void UserLoopFun() {
  ScanModbusPort();
  iScanIoboardProcess = ScanIoboard(iScanIoboardProcess);
}
