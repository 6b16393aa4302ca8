// User module of gw-pab5: the reference image's hooks on the PAB5 board.
#include "user/user.h"

#include "variants/gw-pab5/pab5.h"

namespace {

constexpr float kFullScale = 32767.0f;
constexpr float kVolts = 5.0f;
constexpr int kBoardBits = 4;

template <int channel>
void readInput() {
  // Maps -5..+5 V to -32767..32767; 2.5 V is 16383.5 and is stored as 16383.
  iMemory_AI[channel] = ScaledToRegister(PAB5_AnalogIn(channel) / kVolts * kFullScale);
}

// One entry runs per pass, in this order, so each group is refreshed once in six passes. The
// entries capture nothing, which lets them convert to plain BoardStep pointers.
const BoardStep kSteps[] = {
    readInput<0>,
    readInput<1>,
    readInput<2>,
    [] { PAB5_AnalogOut(0, iMemory_AO[0] / kFullScale * kVolts); },
    [] { BitsToDiscreteInputs(PAB5_Read_All_DI(), kBoardBits); },
    [] { PAB5_Write_All_DO(CoilsToBits(kBoardBits)); },
};

}  // namespace

int16_t ScanIoboard(int16_t step) { return RunBoardStep(kSteps, step); }

int UserInit() { return StartBoardImage(PAB5_Init); }

void UserLoopFun() { BoardImagePass(true); }
