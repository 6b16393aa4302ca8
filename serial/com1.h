// COM1: the processor's serial channel 0, with interrupt or DMA receive,
// XON/XOFF, RTS on PIO20 and CTS on PIO21, break and an emulated modem status.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

using ComInputHook = int (*)(int);

extern uint8_t* InKR52Buf_1;
extern uint8_t* OutKR52Buf_1;
extern int16_t InBufSize_1, OutBufSize_1;
extern int16_t InEndIdx_1, InBeginIdx_1, OutEndIdx_1, OutBeginIdx_1;
extern uint8_t err_1;
// lLostDataNo_1 counts receiver overruns as well as bytes that found the ring full. Rcnt_1 counts
// the bytes taken by the serial interrupt, XON and XOFF included, but not the byte of a break.
extern uint32_t lLostDataNo_1, lFrameErrorNo_1, Rcnt_1;
extern int16_t bGetBreak_1;
extern int16_t SizeToXoff_1, SizeToXon_1;
extern uint8_t bUseXonXoff_1, ReceiveXoff_1, NeedXoff_1, SendXoff_1;
extern int16_t fCtsControlMode_1, fRtsControlMode_1;
extern int16_t CurRTS_1, CurCTS_1, bCtsChanged_1, bTxEnabled_1, bRtsCtsPinsSet_1;
extern uint8_t PrevCts_1, bMsrChanged_1;
extern int16_t _Stop2_1, _SetB8_1, ComData7_1;
extern uint16_t ComTimeout_1;
extern ComInputHook DoInputData_1;
extern int16_t UseDMA_1, DmaReadIdx_1, DmaWrapCount_1;
extern isr_t OldVectA;

// Returns kComOk or the error code of the channel setup; an open port is closed first. After
// success RTS is active and both control modes are 0.
int InstallCom_1(uint32_t baud, int data, int parity, int stop);
int InstallCom_DMA_1(uint32_t baud, int data, int parity, int stop);
int RestoreCom_1();
void SetComPortBufferSize_1(int in_size, int out_size);
void SetComTimeout_1(unsigned ms);
void SetXonXoffControlMode_1(int on);
// The hook runs inside the serial interrupt, once per byte, so it must be short. It may pass bytes
// on to PutInBuf_1; null brings that default back.
void InstallComInputData_1(ComInputHook hook);

int SetBaudrate_1(uint32_t baud);
int SetDataFormat_1(int data, int parity, int stop);
void SetBreakMode_1(int on);
void SendBreak_1(int ms);
int IsDetectBreak_1();

int ReadCom_1();
int IsCom_1();
int ClearCom_1();
int ReadComn_DMA_1(char* buf, int max);
int DataSizeInCom_DMA_1();
int ReadCom_DMA_1();
int IsCom_DMA_1();
int ClearCom_DMA_1();
int PutInBuf_1(int byte);
int GetInputBufFreeSize_1();
void CheckXonXoff_1();

int ToCom_1(int byte);
int ToComBufn_1(const char* data, int count);
void ClearTxBuffer_1();
int GetTxBufferFreeSize_1();
int IsComOutBufEmpty_1();
int IsTxBufEmpty_1();
int WaitTransmitOver_1();

// Modes outside 0 to 3 are ignored; 2 or 3 switches both sides together.
void SetCtsControlMode_1(int mode);
void SetRtsControlMode_1(int mode);
int GetCtsControlMode_1();
int GetRtsControlMode_1();
void SetRtsActive_1();
void SetRtsInactive_1();
// Gives the raw status bit, so test it for nonzero, not for 1.
int GetCtsStatus_1();
void CheckCtsStatus_1();
int GetMSR_1();
int GetCurMsr_1();
int GetMsrChanged_1();
// The change flag stays set until this call.
int ClrMsrChanged_1();
void SetMCR_Bit_1(int bits);
void ClearMCR_Bit_1(int bits);

int printCom_1(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void Serial_Isr_1();
void DmaIsr_1();
