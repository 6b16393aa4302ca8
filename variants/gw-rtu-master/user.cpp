// User module of the Modbus RTU master image: polls slave 1 on COM2 in a
// cycle of four blocking transactions and reports each outcome on COM1.
#include "user/user.h"

#include "serial/com1.h"

// Runs at most one transaction per main loop pass: UserLoopFun calls ScanModbusPort, then hands
// the saved step to ScanUserProcess and stores the step it returns. The step picks a row of
// kCycle, decides what prepare loads into the output tables before the call, and selects the text
// printed after it. UserInit binds the tables and sets up COM2 before the loop uses them.
int16_t iScanUserProcess = 0;

namespace {

constexpr int16_t kMasterPort = 2;
constexpr uint8_t kSlave = 1;
constexpr int16_t kRemoteBase = 100;
constexpr uint32_t kTimeoutMs = 500;

struct Transaction {
  uint8_t function;
  int16_t count;
  const char* name;  // DI, DO, AI, AO
  const char* errorText;
};

// Indexed by step, so the row order must match the step numbers tested in prepare and
// reportSuccess.
const Transaction kCycle[] = {
    {2, 50, "DI", "Modbus RTU read DI error code=%d\n\r"},
    {15, 50, "DO", "Modbus RTU write DO error code=%d\n\r"},
    {4, 8, "AI", "Modbus RTU read AI error code=%d\n\r"},
    {16, 8, "AO", "Modbus RTU write AO error code=%d\n\r"},
};

void prepare(int16_t step) {
  if (step == 1) {
    static const uint8_t kCoils[] = {0, 1, 0, 1, 0};
    // Sets just the first five of the 50 coils requested; the others keep whatever iMemory_DO
    // already holds.
    for (int i = 0; i < 5; ++i) iMemory_DO[i] = kCoils[i];
  } else if (step == 3) {
    for (int i = 0; i < 8; ++i) iMemory_AO[i] = static_cast<int16_t>(0x1111 * i);
  }
}

void reportSuccess(int16_t step) {
  switch (step) {
    case 0:
      printCom_1("Modbus RTU read DI success");
      for (int i = 0; i < 10; ++i) printCom_1("DI[%02d]=%d ", i, iMemory_DI[i]);
      printCom_1("\n\r");
      break;
    case 1:
      printCom_1("Modbus RTU write DO success\n\r");
      break;
    case 2:
      printCom_1("Modbus RTU read AI success");
      for (int i = 0; i < 8; ++i) printCom_1("AI[%02d]=%04X ", i, static_cast<uint16_t>(iMemory_AI[i]));
      printCom_1("\n\r");
      break;
    default:
      printCom_1("Modbus RTU write AO success\n\r");
      break;
  }
}

// Zero is success, 1 to 255 is a code from the device and a negative value fills the %d in
// errorText; a result above 255 prints nothing.
void report(int16_t step, int16_t result) {
  const Transaction& t = kCycle[step];
  if (result == 0)
    reportSuccess(step);
  else if (result > 0 && result <= 255)
    printCom_1("%s error code return by Modbus/RTU device is %d\n\r", t.name, result);
  else if (result < 0)
    printCom_1(t.errorText, result);
}

}  // namespace

int16_t ScanUserProcess(int16_t step) {
  if (step < 0 || step > 3) return 0;
  if (PortProgrammed(kMasterPort)) {
    const Transaction& t = kCycle[step];
    prepare(step);
    int16_t r = ModbusRTU_Master(kMasterPort, kSlave, t.function, 0, kRemoteBase, t.count, kTimeoutMs, 1);
    report(step, r);
  }
  // The step advances after an error too, so a failed transaction is not tried again until the
  // cycle returns to it.
  return step == 3 ? 0 : step + 1;
}

int UserInit() {
  BindUserTables();
  SetBaudrate(kMasterPort, 115200);
  SetDataFormat(kMasterPort, 8, kParityNone, 1);
  Set_COMEnableMode(kMasterPort, COM_Programming);
  Port9999 = 0;
  return 0;
}

void UserLoopFun() {
  ScanModbusPort();
  iScanUserProcess = ScanUserProcess(iScanUserProcess);
}
