// Serial port opening and closing, the server's tick interrupt, the tunnel
// switch of each port, the server name and the user timer service.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

constexpr int kTunnelPorts = 8;  // per-port arrays, index port - 1

extern int16_t _ComEnableStatus[kTunnelPorts];
extern int16_t ComPortOpen[kTunnelPorts];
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
