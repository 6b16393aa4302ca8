// The reference image's user module: the PAB4 board's inputs and outputs
// moved between the board and the tables, one group per pass, beside the
// demonstration machine.
#include "user/user.h"

#include "user/pab4.h"

namespace {

constexpr float kFullScale = 32767.0f;
constexpr int kBoardBits = 3;

const BoardStep kSteps[] = {
    [] { iMemory_AI[0] = ScaledToRegister(PAB4_AnalogIn(0) / 20.0f * kFullScale); },
    [] { iMemory_AI[1] = ScaledToRegister(PAB4_AnalogIn(1) / 10.0f * kFullScale); },
    [] { PAB4_AnalogOut(0, iMemory_AO[0] / kFullScale * 10.0f); },
    [] { PAB4_AnalogOut(1, iMemory_AO[1] / kFullScale * 10.0f); },
    [] { BitsToDiscreteInputs(PAB4_Read_All_DI(), kBoardBits); },
    [] { PAB4_Write_All_DO(CoilsToBits(kBoardBits)); },
};

}  // namespace

int16_t ScanIoboard(int16_t step) { return RunBoardStep(kSteps, step); }

int UserInit() { return StartBoardImage(PAB4_Init); }

void UserLoopFun() { BoardImagePass(true); }
