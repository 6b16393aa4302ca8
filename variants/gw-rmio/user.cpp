// User module of the remote I/O image: polls an eight-channel analog input
// module (address 01) into input registers 0 to 7 and drives a four-channel
// analog output module (address 02) from holding registers 0 to 3, over COM2.
#include "user/user.h"

#include <cstdio>
#include <cstring>

#include "board/console.h"
#include "settings/eepsettings.h"
#include "variants/gw-rmio/rmio.h"

int16_t iScanUserProcess = 0;

namespace {

constexpr int kRmioPort = 2;
constexpr uint32_t kReplyTimeoutMs = 500;
constexpr int kReplySize = 80;
constexpr int kInputs = 8;
constexpr int kDigitsPerInput = 4;
// The '>' and 32 digits make 33 characters.
constexpr int kInputReplyLength = 1 + kInputs * kDigitsPerInput;

void readInputs() {
  char reply[kReplySize];
  SendCmdToRmio(kRmioPort, "#01", 0);
  int r = ReceiveResponseFromRmio_1(kRmioPort, reply, sizeof reply, kReplyTimeoutMs, 0);
  // The result is tested first because reply is a complete string only on success. A failed poll
  // leaves the registers at their last values.
  if (r != 0 || reply[0] != '>' || std::strlen(reply) < kInputReplyLength) return;
  for (int i = 0; i < kInputs; ++i) {
    const char* d = reply + 1 + kDigitsPerInput * i;
    int v = 0;
    for (int k = 0; k < kDigitsPerInput; ++k) v = v * 16 + ascii_to_hex(d[k]);
    // Codes above 7FFF turn negative: FFFF is stored as -1.
    iMemory_AI[i] = static_cast<int16_t>(v);
  }
}

void writeOutput(int channel) {
  char cmd[32];
  char reply[kReplySize];
  // 16384 gives 5 V, which channel 1 sends as "#021+5.000".
  float volts = iMemory_AO[channel] / 32768.0f * 10.0f;
  std::snprintf(cmd, sizeof cmd, "#02%d%+06.3f", channel, static_cast<double>(volts));
  SendCmdToRmio(kRmioPort, cmd, 0);
  // The result is not used, but reading the reply keeps it from being taken for the answer to the
  // next command.
  ReceiveResponseFromRmio_1(kRmioPort, reply, sizeof reply, kReplyTimeoutMs, 0);
}

}  // namespace

int16_t ScanUserProcess(int16_t step) {
  if (step < 0 || step > 4) return 0;
  if (PortProgrammed(kRmioPort)) {
    if (step == 0)
      readInputs();
    else
      writeOutput(step - 1);
  }
  // Step 0 reads the inputs and steps 1 to 4 write outputs 0 to 3. The step advances even when the
  // port is not in programming mode.
  return step == 4 ? 0 : step + 1;
}

int UserInit() {
  BindUserTables();
  ComSetting& com2 = ComData[kRmioPort - 1];
  com2.baud = 115200;
  com2.data_bits = 8;
  com2.parity = kParityNone;
  com2.stop_bits = 1;
  TalmSaveComData(kRmioPort - 1);
  // ScanModbusPort does nothing for a port in this mode, which leaves COM2 to the polling here.
  Set_COMEnableMode(kRmioPort, COM_Programming);
  Port9999 = 0;
  return 0;
}

void UserLoopFun() {
  ScanModbusPort();
  // A silent module holds this pass for about 500 ms.
  iScanUserProcess = ScanUserProcess(iScanUserProcess);
}
