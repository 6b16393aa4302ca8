// User module of gw-pab7: the reference image's hooks on the PAB7 board,
// without the demonstration machine.
#include "user/user.h"

#include "variants/gw-pab7/pab7.h"

namespace {

constexpr float kRegisterPerMa = 1638.35f;  // 20 mA is 32767

template <int first, int last>
void readInputs() {
  for (int ch = first; ch <= last; ++ch) iMemory_AI[ch] = ScaledToRegister(PAB7_AnalogIn(ch) * kRegisterPerMa);
}

const BoardStep kSteps[] = {readInputs<0, 2>, readInputs<3, 6>};

}  // namespace

int16_t ScanIoboard(int16_t step) { return RunBoardStep(kSteps, step); }

int UserInit() { return StartBoardImage(PAB7_Init); }

void UserLoopFun() { BoardImagePass(false); }
