// Stand-ins for the COM1 and COM2 drivers until they land: every port call
// does nothing (no data, nothing queued).
#include "serial/com1.h"
#include "serial/com2.h"

// The calls that both ports have in the same form; the port number is joined to each name. ReadCom
// returns -6, the kComNoData code, because 0 would be a valid byte.
#define COM_PLACEHOLDER(N)                           \
  int IsDetectBreak_##N() { return 0; }              \
  void SendBreak_##N(int) {}                         \
  void SetBreakMode_##N(int) {}                      \
  int ClearCom_##N() { return 0; }                   \
  void ClearTxBuffer_##N() {}                        \
  int ToComBufn_##N(const char*, int) { return 0; }  \
  int RestoreCom_##N() { return 0; }                 \
  int IsCom_##N() { return 0; }                      \
  int ReadCom_##N() { return -6; }                   \
  int SetBaudrate_##N(uint32_t) { return 0; }        \
  int SetDataFormat_##N(int, int, int) { return 0; } \
  int ToCom_##N(int) { return 0; }                   \
  int GetTxBufferFreeSize_##N() { return 0; }        \
  int WaitTransmitOver_##N() { return 0; }

// COM2 needs nothing beyond the macro, as the call tables hold nulls for its modem and FIFO
// entries.
COM_PLACEHOLDER(1)
COM_PLACEHOLDER(2)

void SetRtsActive_1() {}
void SetRtsInactive_1() {}
// Reads as CTS active, so a caller that waits for the line before sending goes on.
int GetCtsStatus_1() { return 1; }
int GetMSR_1() { return 0; }
int GetCurMsr_1() { return 0; }
int GetMsrChanged_1() { return 0; }
int ClrMsrChanged_1() { return 0; }
void SetCtsControlMode_1(int) {}
void SetRtsControlMode_1(int) {}
int GetCtsControlMode_1() { return 0; }
int GetRtsControlMode_1() { return 0; }
