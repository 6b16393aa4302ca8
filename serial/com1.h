// COM1 driver functions that the call tables hold.
#pragma once

#include <cstdint>

int IsDetectBreak_1();
void SendBreak_1(int ms);
void SetBreakMode_1(int on);
int ClearCom_1();
void ClearTxBuffer_1();
int ToComBufn_1(const char* buf, int n);
int RestoreCom_1();
void SetRtsActive_1();
void SetRtsInactive_1();
int GetCtsStatus_1();
int GetMSR_1();
int GetCurMsr_1();
int GetMsrChanged_1();
int ClrMsrChanged_1();
int IsCom_1();
int ReadCom_1();
int SetBaudrate_1(uint32_t baud);
int SetDataFormat_1(int dataBits, int parity, int stopBits);
int ToCom_1(int byte);
int GetTxBufferFreeSize_1();
int WaitTransmitOver_1();
void SetCtsControlMode_1(int mode);
void SetRtsControlMode_1(int mode);
int GetCtsControlMode_1();
int GetRtsControlMode_1();

// Start-up error texts of the server.
int printCom_1(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
