// What the board images' start and main-loop pass are made of.
#include "user/user.h"

int16_t iScanIoboardProcess = 0;

int StartBoardImage(int (*board_init)()) {
  BindUserTables();
  int result = board_init();
  Port9999 = 0;
  return result;
}

void BoardImagePass(bool demo) {
  ScanModbusPort();
  if (demo) iScanUserProcess = ScanUserProcess(iScanUserProcess);
  iScanIoboardProcess = ScanIoboard(iScanIoboardProcess);
}

int16_t RunBoardStep(const BoardStep* steps, int count, int16_t step) {
  if (step < 0 || step >= count) return 0;
  steps[step]();
  return step + 1 < count ? int16_t(step + 1) : 0;
}
