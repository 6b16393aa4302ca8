// User module of gw-pab6: the reference image's hooks on the PAB6 board.
#include "user/user.h"

#include "variants/gw-pab6/pab6.h"

namespace {

constexpr float kRegisterPerVolt = 3276.7f;  // 10 V is 32767
constexpr int kOutputBits = 6;

template <int channel>
void readInput() {
  iMemory_AI[channel] = ScaledToRegister(PAB6_AnalogIn(channel) * kRegisterPerVolt);
}

const BoardStep kSteps[] = {
    readInput<0>, readInput<1>, readInput<2>, readInput<3>, [] { PAB6_Write_All_DO(CoilsToBits(kOutputBits)); },
};

}  // namespace

int16_t ScanIoboard(int16_t step) { return RunBoardStep(kSteps, step); }

int UserInit() { return StartBoardImage(PAB6_Init); }

void UserLoopFun() { BoardImagePass(true); }
