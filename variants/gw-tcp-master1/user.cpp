// User module of the image that polls one Modbus/TCP slave: a cycle of four
// transactions, one started at most every 500 ms, each outcome on COM1.
#include "user/user.h"

#include "serial/com1.h"
#include "variants/common/tcppoll.h"

// Steps through the four rows of kCycle, with poll doing the work on each main loop pass. It loads
// any output data, calls ModbusTCP_Master2Slave and lets ClassifyTcpResult sort the result into
// done, failed or waiting. Waiting keeps the index and sets iSendflag so the next pass calls again
// at once; the other outcomes clear the flag and move to the next row. UserInit must register the
// slave under the index that poll uses.
int16_t iModbusTCP_Process = 0;
int16_t iSendflag = 0;
uint32_t lStart_TimeTick = 0;

namespace {

// Index of the connection given to ModbusTCP_Init, separate from the unit number kSlaveUnit passed
// with each transaction.
constexpr int16_t kSlave = 0;
constexpr char kSlaveAddress[] = "192.168.255.100";

struct Transaction {
  uint8_t function;
  int16_t count;
  const char* errorText;
  const char* waitText;
};

const Transaction kCycle[] = {
    {2, 5, "Modbus TCP DI transaction error code = %d\n\r", "Wait for DI transaction response \n\r"},
    {15, 5, "Modbus TCP DO transaction error code = %d\n\r", "Wait for DO transaction response \n\r"},
    {4, 2, "Modbus TCP AI transaction error code = %d\n\r", "Wait for AI transaction response \n\r"},
    {16, 5, "Modbus TCP AO transaction error code = %d\n\r", "Wait for AO transaction response \n\r"},
};

void prepare(int16_t t) {
  if (t == 1) {
    static const uint8_t kCoils[] = {1, 0, 1, 0, 1};
    for (int i = 0; i < 5; ++i) iMemory_DO[i] = kCoils[i];
  } else if (t == 3) {
    // Fills five registers with 0x0000, 0x1111, 0x2222, 0x3333 and 0x4444, matching the count in
    // the last row of kCycle.
    for (int i = 0; i < 5; ++i) iMemory_AO[i] = static_cast<int16_t>(0x1111 * i);
  }
}

void reportSuccess(int16_t t) {
  switch (t) {
    case 0:
      printCom_1("Modbus TCP read DI success ");
      for (int i = 0; i < 5; ++i) printCom_1("DI[%02X]=%X ", i, iMemory_DI[i]);
      printCom_1("\n\r");
      break;
    case 1:
      printCom_1("Modbus TCP write DO success \n\r");
      break;
    case 2:
      printCom_1("Modbus TCP read AI success ");
      for (int i = 0; i < 2; ++i) printCom_1("AI[%02X]=%04X ", i, static_cast<uint16_t>(iMemory_AI[i]));
      printCom_1("\n\r");
      break;
    default:
      printCom_1("Modbus TCP write AO success \n\r");
      break;
  }
}

void poll() {
  // Returns early only when the period has not passed and no reply is awaited; a waiting
  // transaction is called again on every pass, and its wait text is printed each time.
  if (GetTimeTicks() - lStart_TimeTick <= kTransactionPeriodMs && iSendflag != 1) return;
  lStart_TimeTick = GetTimeTicks();
  // Guards the kCycle lookup below. A bad index is reset to 0, and the tick just stored delays the
  // first row by a period unless iSendflag is set.
  if (iModbusTCP_Process < 0 || iModbusTCP_Process > 3) {
    iModbusTCP_Process = 0;
    return;
  }
  int16_t t = iModbusTCP_Process;
  const Transaction& tr = kCycle[t];
  prepare(t);
  int16_t r = ModbusTCP_Master2Slave(kSlave, kSlaveUnit, tr.function, 0, 0, tr.count, kSlaveResponseTimeoutMs);
  TcpOutcome o = ClassifyTcpResult(kSlave, r);
  if (o == TcpOutcome::Done)
    reportSuccess(t);
  else if (o == TcpOutcome::Failed)
    printCom_1(tr.errorText, r);
  else
    printCom_1("%s", tr.waitText);
  iSendflag = o == TcpOutcome::Waiting ? 1 : 0;
  // Failure advances the index like success does; after row 3, (3 + 1) % 4 gives 0 and the cycle
  // restarts.
  if (o != TcpOutcome::Waiting) iModbusTCP_Process = static_cast<int16_t>((t + 1) % 4);
}

}  // namespace

int UserInit() {
  BindUserTables();
  ModbusTCP_Init(kSlave, kSlaveAddress, kSlaveTcpPort, kSlaveConnectTimeoutMs, kSlaveReconnectMs);
  return 0;
}

void UserLoopFun() {
  ScanModbusPort();
  poll();
}
