// User module of gw-pab8: the reference image's hooks on the PAB8 board,
// without the demonstration machine.
#include "user/user.h"

#include "variants/gw-pab8/pab8.h"

namespace {

constexpr int kInputBits = 6;
constexpr int kOutputBits = 7;

const BoardStep kSteps[] = {
    [] { BitsToDiscreteInputs(PAB8_Read_All_DI(), kInputBits); },
    [] { PAB8_Write_All_DO(CoilsToBits(kOutputBits)); },
};

}  // namespace

int16_t ScanIoboard(int16_t step) { return RunBoardStep(kSteps, step); }

int UserInit() { return StartBoardImage(PAB8_Init); }

void UserLoopFun() { BoardImagePass(false); }
