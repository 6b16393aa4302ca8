// Opening and closing the serial ports and the server's serial call pointers.
#include "server/comport.h"

#include "board/board.h"
#include "serial/com.h"
#include "serial/com1.h"
#include "serial/com2.h"
#include "serial/uart.h"
#include "settings/eepsettings.h"

ComReadFn _ReadCom_[9];
const ComBlockFn* _ToComBufn_;
const ComIntFn* _GetTxBufferFreeSize_;
const ComBaudFn* _SetBaudrate_;
const ComFormatFn* _SetDataFormat_;
const ComVoidFn* _SetRtsActive_;
const ComVoidFn* _SetRtsInactive_;
const ComVoidFn* _SetDtrActive_;
const ComVoidFn* _SetDtrInactive_;
const ComIntFn* _GetCtsStatus_;
const ComVoidArgFn* _SetCtsControlMode_;
const ComVoidArgFn* _SetRtsControlMode_;
const ComIntArgFn* _SetComFifoTriggerLevel_;
const ComIntFn* _GetMSR_;
const ComIntFn* _ClearCom_;
const ComVoidFn* _ClearTxBuffer_;
volatile int16_t* _MsrChanged[9];
volatile int16_t* _CurMsr[9];

namespace {

constexpr int kPairPinCom5 = 30;     // PIO30 carries COM5's and COM8's interrupt line
volatile int16_t never_changed = 0;  // behind the ports that never report

int NullFun_0(char*, int) { return 0; }

// The port count: all fitted ports, or what the options asked for, but no
// more than are fitted when they asked for more than five.
void settle_port_count() {
  if (port_no == 0) {
    port_no = int16_t(GetComportNumber());
    NameKR52T = char('0' + port_no);
  } else if (port_no > 5) {
    int fitted = GetComportNumber();
    if (fitted < port_no) {
      port_no = int16_t(fitted);
      NameKR52T = char('0' + port_no);
    }
  }
}

struct ExternalPort {
  int (*set_buffer)(int, int);
  int (*install)(uint32_t, int, int, int);
  int (*install_pair)(uint32_t, int, int, int);
  int (*set_buffer_partner)(int, int);
  int (*set_baud_partner)(uint32_t);
  int (*set_format_partner)(int, int, int);
};

const ExternalPort kExternal[3] = {
    {SetComPortBufferSize_3, InstallCom_3, InstallCom_36, SetComPortBufferSize_6, SetBaudrate_6, SetDataFormat_6},
    {SetComPortBufferSize_4, InstallCom_4, InstallCom_47, SetComPortBufferSize_7, SetBaudrate_7, SetDataFormat_7},
    {SetComPortBufferSize_5, InstallCom_5, InstallCom_58, SetComPortBufferSize_8, SetBaudrate_8, SetDataFormat_8},
};

// COM3, COM4 or COM5, together with its partner three ports up when that is
// served too (one interrupt line, one setting to open them).
void open_external(int port) {
  const ExternalPort& x = kExternal[port - 3];
  int i = port - 1, partner = port + 3, j = partner - 1;
  const ComSetting& c = ComData[i];
  x.set_buffer(_InBufSize[i], _OutBufSize[i]);
  if (port_no >= partner) {
    x.set_buffer_partner(_InBufSize[j], _OutBufSize[j]);
    x.install_pair(c.baud, c.data_bits, c.parity, c.stop_bits);
    x.set_baud_partner(ComData[j].baud);
    x.set_format_partner(ComData[j].data_bits, ComData[j].parity, ComData[j].stop_bits);
    ComPortOpen[j] = 1;
  } else {
    x.install(c.baud, c.data_bits, c.parity, c.stop_bits);
  }
  ComPortOpen[i] = 1;
}

void apply_flow_modes() {
  SetCtsControlMode_1(scts[0]);
  SetRtsControlMode_1(srts[0]);
  static void (*const cts[3])(int) = {SetCtsControlMode_3, SetCtsControlMode_4, SetCtsControlMode_5};
  static void (*const rts[3])(int) = {SetRtsControlMode_3, SetRtsControlMode_4, SetRtsControlMode_5};
  for (int k = 0; k < 3; ++k) {
    cts[k](scts[k + 2]);
    rts[k](srts[k + 2]);
  }
}

void point_at_driver_tables() {
  static const ComReadFn readers[9] = {NullFun_0,  ReadComn_DMA_1, ReadComn_DMA_2, ReadComn_3, ReadComn_4,
                                       ReadComn_5, ReadComn_6,     ReadComn_7,     ReadComn_8};
  for (int p = 0; p < 9; ++p) _ReadCom_[p] = readers[p];
  _ToComBufn_ = ToComBufn_;
  _GetTxBufferFreeSize_ = GetTxBufferFreeSize_;
  _SetBaudrate_ = SetBaudrate_;
  _SetDataFormat_ = SetDataFormat_;
  _SetRtsActive_ = SetRtsActive_;
  _SetRtsInactive_ = SetRtsInactive_;
  _SetDtrActive_ = SetDtrActive_;
  _SetDtrInactive_ = SetDtrInactive_;
  _GetCtsStatus_ = GetCtsStatus_;
  _SetCtsControlMode_ = SetCtsControlMode_;
  _SetRtsControlMode_ = SetRtsControlMode_;
  _SetComFifoTriggerLevel_ = SetComFifoTriggerLevel_;
  _GetMSR_ = GetMSR_;
  _ClearCom_ = ClearCom_;
  _ClearTxBuffer_ = ClearTxBuffer_;
  // COM3 to COM8 report what their modem-status interrupts latch; COM1's
  // CTS-change flag is set only by a poll that nothing runs, COM2 has none.
  volatile int16_t* changed[9] = {&never_changed, &never_changed, &never_changed, &bMsrChanged_3, &bMsrChanged_4,
                                  &bMsrChanged_5, &bMsrChanged_6, &bMsrChanged_7, &bMsrChanged_8};
  volatile int16_t* latched[9] = {&never_changed, &never_changed, &never_changed, &CurMsr_3, &CurMsr_4,
                                  &CurMsr_5,      &CurMsr_6,      &CurMsr_7,      &CurMsr_8};
  for (int p = 0; p < 9; ++p) {
    _MsrChanged[p] = changed[p];
    _CurMsr[p] = latched[p];
  }
}

}  // namespace

int GetTriggerLevel(int index) { return index >= 0 && index < kMaxPorts ? TriggerLevel[index] : 1; }

void TalmInitComPort() {
  InstallTimer2Isr();
  settle_port_count();
  for (auto& open : ComPortOpen) open = 0;
  if (port_no >= 2) {
    const ComSetting& c = ComData[1];
    InstallCom_DMA_2(c.baud, c.data_bits, c.parity, c.stop_bits);
    ComPortOpen[1] = 1;
  }
  if (port_no >= 3) open_external(3);
  if (port_no >= 4) open_external(4);
  if (port_no >= 5) {
    SetPioDir(kPairPinCom5, 3);
    open_external(5);
  }
  const ComSetting& c1 = ComData[0];
  InstallCom_DMA_1(c1.baud, c1.data_bits, c1.parity, c1.stop_bits);
  ComPortOpen[0] = 1;
  for (auto& on : _ComEnableStatus) on = 1;
  apply_flow_modes();
  point_at_driver_tables();
}

int TalmExit() {
  static int (*const pair_close[3])() = {RestoreCom_36, RestoreCom_47, RestoreCom_58};
  // COM6 to COM8 are served only beside their partners and close with them.
  for (int p = 1; p <= port_no && p <= 5; ++p) {
    if (p >= 3 && port_no >= p + 3)
      pair_close[p - 3]();
    else
      RestoreCom_[p]();
  }
  RestoreTimer2Isr();
  if (CloseUserTimerAtExit) TimerClose();
  CloseUserTimerAtExit = 0;
  return fpUserEnd ? fpUserEnd() : 0;
}
