// User module of the image that polls three Modbus/TCP slaves, one
// transaction each, every slave on its own 500 ms timer; outcomes on COM1.
#include "user/user.h"

#include "serial/com1.h"
#include "variants/common/tcppoll.h"

// Serves three slaves side by side, with k selecting the connection, the row of kTransactions, the
// timer and the waiting flag. UserLoopFun calls poll for each k on every pass, so one slave that
// is waiting or failing does not change the state kept for the others. There is no step to
// advance: a finished transaction is simply repeated after its period, and a waiting one is called
// again on the next pass.
int16_t iSendflag[3];
// Starts at zero, so a slave's first transaction begins once the tick count itself exceeds the
// period.
uint32_t lStart_TimeTick[3];

namespace {

constexpr int kSlaves = 3;
const char* const kSlaveAddress[kSlaves] = {"192.168.255.100", "192.168.255.101", "192.168.255.102"};

struct Transaction {
  uint8_t function;
  int16_t local;
  int16_t count;
  const char* errorText;
  const char* waitText;
};

// The row number is also the slave index, and reportSuccess and poll test it directly, so
// reordering rows means changing both.
const Transaction kTransactions[kSlaves] = {
    {2, 0, 2, "Modbus TCP DI transaction error code = %d\n\r", "Wait for DI transaction response \n\r"},
    {4, 2, 5, "Modbus TCP AI transaction error code = %d\n\r", "Wait for AI transaction response \n\r"},
    {15, 0, 5, "Modbus TCP DO transaction error code = %d\n\r", "Wait for DO transaction response \n\r"},
};

void reportSuccess(int k) {
  switch (k) {
    case 0:
      printCom_1("Modbus TCP read DI success ");
      for (int i = 0; i < 2; ++i) printCom_1("DI[%02X]=%X ", i, iMemory_DI[i]);
      printCom_1("\n\r");
      break;
    case 1:
      printCom_1("Modbus TCP read AI success ");
      // Covers the entries named by row 1: local start 2 and count 5 give 2 to 6. Change the
      // bounds together with that row.
      for (int i = 2; i <= 6; ++i) printCom_1("AI[%02X]=%04X ", i, static_cast<uint16_t>(iMemory_AI[i]));
      printCom_1("\n\r");
      break;
    default:
      printCom_1("Modbus TCP write DO success\n\r");
      break;
  }
}

// k must be 0 to 2, as it indexes the arrays unchecked; the loop in UserLoopFun keeps it there.
void poll(int k) {
  if (GetTimeTicks() - lStart_TimeTick[k] <= kTransactionPeriodMs && iSendflag[k] != 1) return;
  lStart_TimeTick[k] = GetTimeTicks();
  const Transaction& t = kTransactions[k];
  if (k == 2) {
    static const uint8_t kCoils[] = {1, 0, 1, 0, 1};
    for (int i = 0; i < 5; ++i) iMemory_DO[i] = kCoils[i];
  }
  int16_t r = ModbusTCP_Master2Slave(static_cast<int16_t>(k), kSlaveUnit, t.function, t.local, 0, t.count,
                                     kSlaveResponseTimeoutMs);
  TcpOutcome o = ClassifyTcpResult(static_cast<int16_t>(k), r);
  if (o == TcpOutcome::Done)
    reportSuccess(k);
  else if (o == TcpOutcome::Failed)
    printCom_1(t.errorText, r);
  else
    printCom_1("%s", t.waitText);
  // Cleared on success and failure alike, so a failed slave waits out its period before the next
  // try.
  iSendflag[k] = o == TcpOutcome::Waiting ? 1 : 0;
}

}  // namespace

int UserInit() {
  BindUserTables();
  for (int k = 0; k < kSlaves; ++k)
    ModbusTCP_Init(static_cast<int16_t>(k), kSlaveAddress[k], kSlaveTcpPort, kSlaveConnectTimeoutMs, kSlaveReconnectMs);
  return 0;
}

void UserLoopFun() {
  ScanModbusPort();
  for (int k = 0; k < kSlaves; ++k) poll(k);
}
