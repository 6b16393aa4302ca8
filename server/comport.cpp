// Opening and closing the serial ports and the server's serial call pointers.
#include "server/comport.h"

#include "board/board.h"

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

int GetTriggerLevel(int index) { return index >= 0 && index < kMaxPorts ? TriggerLevel[index] : 1; }

void TalmInitComPort() {
  InstallTimer2Isr();
  if (port_no <= 0 || port_no > kMaxPorts) port_no = 2;  // until the drivers report the fitted ports
}

int TalmExit() {
  RestoreTimer2Isr();
  if (CloseUserTimerAtExit) TimerClose();
  CloseUserTimerAtExit = 0;
  return fpUserEnd ? fpUserEnd() : 0;
}
