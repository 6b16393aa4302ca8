// The demonstration machine of the reference image, run by gw-pab4, gw-pab5
// and gw-pab6.
#include "user/user.h"

int16_t iScanUserProcess = 0;

int16_t ScanUserProcess(int16_t step) {
  switch (step) {
    case 0:
      iMemory_AI[16] = 0x5A1E;
      return 1;
    case 1:
      iMemory_DI[17] = 1;
      return 0;
    default:
      return 0;
  }
}
