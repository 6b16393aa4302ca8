// User module of the test image: recognisable values in the Modbus memory
// tables and a small machine that writes a marker and derives discrete
// input 4 from holding register 4.
#include "user/user.h"

int16_t iScanUserProcess = 0;

namespace {

constexpr int16_t kMarker = 0x5A1E;
constexpr int kMarkerRegister = 25;
constexpr int kDemoInput = 17;  // the reference module's demonstration input
constexpr int kThresholdRegister = 4;
constexpr int kThresholdInput = 4;

void setDiscreteInput(int entry, uint8_t value) {
  if (entry >= 0 && entry < kUserTableSize) iMemory_DI[entry] = value;
}

void preset() {
  iMemory_AI[0] = 0x1234;
  iMemory_AI[1] = 0x4113;
  iMemory_AO[0] = 0x1234;
  iMemory_AO[1] = 0x5678;
  iMemory_DI[0] = 12;
  iMemory_DI[1] = 1;
  iMemory_DI[3] = 0;
  iMemory_DO[0] = 1;
  iMemory_DO[1] = 0x38;
  iMemory_DO[2] = 0;
}

}  // namespace

int16_t ScanUserProcess(int16_t step) {
  switch (step) {
    case 0:
      iMemory_AI[kMarkerRegister] = kMarker;
      return 1;
    case 1:
      setDiscreteInput(kDemoInput, 1);
      return 2;
    case 2:
      iMemory_DI[kThresholdInput] = iMemory_AO[kThresholdRegister] >= kMarker ? 1 : 0;
      return 3;
    default:
      return 0;
  }
}

int UserInit() {
  BindUserTables();
  preset();
  Port9999 = 0;
  return 0;
}

void UserLoopFun() {
  ScanModbusPort();
  iScanUserProcess = ScanUserProcess(iScanUserProcess);
}
