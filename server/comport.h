// Serial port opening and closing, the server's tick interrupt, the tunnel
// switch of each port, the server name and the user timer service.
#pragma once

#include <cstdint>

#include "platform/cpu.h"
#include "server/talm.h"
#include "serial/com.h"
#include "settings/eepsettings.h"

extern int16_t _ComEnableStatus[kMaxPorts];
extern int16_t _InBufSize[kMaxPorts];  // ring sizes of COM3..COM8
extern int16_t _OutBufSize[kMaxPorts];
extern int16_t scts[kMaxPorts];  // CTS and RTS control modes from the options
extern int16_t srts[kMaxPorts];
extern int16_t ComPortOpen[kMaxPorts];
extern char NameKR52T;
extern char ServerNameBuf[15];

// Tick interrupt on timer 2.
constexpr int kTimer2Vector = 0x13;
constexpr int kTickHookWdtPeriod = 200;  // ticks between watchdog pulses
constexpr int kTickHook1cPeriod = 55;    // ticks between software interrupts 1Ch
extern isr_t OldTimer2Vector;
extern volatile int16_t WdtTickCount;
extern volatile int16_t Int1cTickCount;
extern int16_t EnableInt9Int1c;

extern int (*fpUserEnd)();
extern void (*UserFun)();
extern unsigned TimeCnt;
extern int16_t CloseUserTimerAtExit;

void Timer2_Isr();
void InstallTimer2Isr();
void RestoreTimer2Isr();

int EnableCom(int port);
int DisableCom(int port);
char* GetserverName();
int AddUserTimerFunction(void (*fn)(), unsigned count);
void MyTimerFun();

// The server's serial call pointers: each points at a driver table indexed
// by port number 1..8; _ReadCom_ is the server's own table of block readers.
using ComReadFn = int (*)(char* buf, int max);
extern ComReadFn _ReadCom_[9];
extern const ComBlockFn* _ToComBufn_;
extern const ComIntFn* _GetTxBufferFreeSize_;
extern const ComBaudFn* _SetBaudrate_;
extern const ComFormatFn* _SetDataFormat_;
extern const ComVoidFn* _SetRtsActive_;
extern const ComVoidFn* _SetRtsInactive_;
extern const ComVoidFn* _SetDtrActive_;
extern const ComVoidFn* _SetDtrInactive_;
extern const ComIntFn* _GetCtsStatus_;
extern const ComVoidArgFn* _SetCtsControlMode_;
extern const ComVoidArgFn* _SetRtsControlMode_;
extern const ComIntArgFn* _SetComFifoTriggerLevel_;
extern const ComIntFn* _GetMSR_;
extern const ComIntFn* _ClearCom_;
extern const ComVoidFn* _ClearTxBuffer_;
// Modem-status change flag and latched status of each port (null: never reports).
extern volatile int16_t* _MsrChanged[9];
extern volatile int16_t* _CurMsr[9];

int GetTriggerLevel(int index);
void TalmInitComPort();
int TalmExit();
