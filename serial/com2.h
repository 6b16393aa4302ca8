// COM2 driver functions that the call tables hold.
#pragma once

#include <cstdint>

int IsDetectBreak_2();
void SendBreak_2(int ms);
void SetBreakMode_2(int on);
int ClearCom_2();
void ClearTxBuffer_2();
int ToComBufn_2(const char* buf, int n);
int RestoreCom_2();
int IsCom_2();
int ReadCom_2();
int SetBaudrate_2(uint32_t baud);
int SetDataFormat_2(int dataBits, int parity, int stopBits);
int ToCom_2(int byte);
int GetTxBufferFreeSize_2();
int WaitTransmitOver_2();
