// User module of gw-pab9: the reference image's hooks on the PAB9 board,
// whose inputs are read in every pass.
#include "user/user.h"

#include "variants/gw-pab9/pab9.h"

namespace {

constexpr int kInputBits = 14;

const BoardStep kSteps[] = {[] { BitsToDiscreteInputs(PAB9_Read_All_DI(), kInputBits); }};

}  // namespace

int16_t ScanIoboard(int16_t step) { return RunBoardStep(kSteps, step); }

int UserInit() { return StartBoardImage(PAB9_Init); }

void UserLoopFun() { BoardImagePass(false); }
