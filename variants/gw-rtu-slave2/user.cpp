// User module of the image that polls Modbus RTU slave 2 on COM2: two
// non-blocking transactions in turn, one at least every 200 ms, each outcome
// reported on COM1.
#include "user/user.h"

#include "serial/com1.h"

// Alternates a read of five discrete inputs with a write of five coils, without holding up the
// main loop. ScanUserProcess starts a transaction when the timer allows; while the result is
// kMasterPending it keeps the step and sets iRtuPending, so later passes repeat the same call
// until it finishes. The outcome is then printed and the other step is returned for UserLoopFun to
// store.
int16_t iScanUserProcess = 0;
int16_t iRtuPending = 0;
uint32_t lRtuPollTicks = 0;

namespace {

constexpr int16_t kMasterPort = 2;
constexpr int16_t kReportPort = 1;
constexpr uint8_t kSlave = 2;
constexpr int16_t kCount = 5;
constexpr uint32_t kTimeoutMs = 450;
constexpr uint32_t kPeriodMs = 200;

void reportDone(int16_t step) {
  if (step == 0) {
    printCom_1("[Modbus/RTU Slave #2]==> DI ok  ");
    for (int i = 0; i < kCount; ++i) printCom_1("DI[%02X]=%d ", i, iMemory_DI[i]);
    printCom_1("\r\n");
  } else {
    printCom_1("[Modbus/RTU Slave #2]==> DO ok\r\n");
  }
}

void reportError(int16_t step, int16_t result) {
  if (step == 0)
    printCom_1("[Modbus/RTU Slave #2] Process[0]==> DI error code=%d\r\n", result);
  else
    printCom_1("[Modbus/RTU Slave #2] Process[1]==> DO error code=%d\r\n", result);
}

int16_t transact(int16_t step) {
  if (step == 0) return ModbusRTU_Master(kMasterPort, kSlave, 2, 0, 0, kCount, kTimeoutMs, 0);
  static const uint8_t kCoils[] = {1, 0, 1, 0, 1};
  for (int i = 0; i < kCount; ++i) iMemory_DO[i] = kCoils[i];
  return ModbusRTU_Master(kMasterPort, kSlave, 15, 0, 0, kCount, kTimeoutMs, 0);
}

}  // namespace

int16_t ScanUserProcess(int16_t step) {
  if (!PortProgrammed(kMasterPort)) return step;
  // A pending transaction skips the timer. Otherwise more than 200 ms must have passed, and
  // unsigned subtraction keeps this right when a 32-bit tick wraps: from 0xFFFFFFF0 to 0x100 is
  // 272, so polling goes ahead.
  if (GetTimeTicks() - lRtuPollTicks <= kPeriodMs && iRtuPending == 0) return step;
  // Restamped on pending passes as well, so the pause runs from the call that finished the
  // transaction, not from the one that began it.
  lRtuPollTicks = GetTimeTicks();
  if (step != 0 && step != 1) return 0;
  int16_t r = transact(step);
  iRtuPending = r == kMasterPending ? 1 : 0;
  // Leaves before the result is sorted, so a pending status is not reported as an outcome.
  if (r == kMasterPending) return step;
  if (r == 0)
    reportDone(step);
  else if (r > 0 && r <= 255)
    printCom_1("error code return by Modbus/RTU device is %d\r\n", r);
  else if (r < 0)
    reportError(step, r);
  return step == 0 ? 1 : 0;
}

int UserInit() {
  Set_COMEnableMode(kReportPort, COM_Programming);
  Set_COMEnableMode(kMasterPort, COM_Programming);
  BindUserTables();
  return 0;
}

void UserLoopFun() {
  ScanModbusPort();
  iScanUserProcess = ScanUserProcess(iScanUserProcess);
}
