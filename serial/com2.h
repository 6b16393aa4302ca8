// COM2: the processor's serial channel 1 on the RS-485 line, with interrupt
// or DMA receive, break, and the transmit direction through the line chip or
// PIO31.
#pragma once

#include <cstdint>

#include "platform/cpu.h"
#include "serial/com1.h"

// Publishes the COM2 driver as plain globals and free functions, so there is one channel and no
// handle to pass. The ring pointers, indices, format flags and DMA counters are the named state
// that a ProcChannel points at, shared between the main-loop calls and the two interrupt handlers
// declared at the end. An Install call comes before reading or sending, and RestoreCom_2 ends the
// opening.
extern uint8_t* InKR52Buf_2;
extern uint8_t* OutKR52Buf_2;
// Ring sizes for the next opening: ProcInstall copies them when it allocates, so a change leaves
// open rings alone.
extern int16_t InBufSize_2, OutBufSize_2;
extern int16_t InEndIdx_2, InBeginIdx_2, OutEndIdx_2, OutBeginIdx_2;
extern uint8_t err_2;
extern uint32_t Rcnt_2, LossCnt_2_2;
extern int16_t bGetBreak_2;
extern int16_t _Stop2_2, _SetB8_2, ComData7_2;
extern uint16_t ComTimeout_2;
extern ComInputHook DoInputData_2;
extern int16_t UseDMA_2, DmaReadIdx_2, DmaWrapCount_2;
extern isr_t OldVectB;
extern uint8_t CurQR58_2;
extern int16_t Rs485Tx;

int InstallCom_2(uint32_t baud, int data, int parity, int stop);
int InstallCom_DMA_2(uint32_t baud, int data, int parity, int stop);
int RestoreCom_2();
void SetComPortBufferSize_2(int in_size, int out_size);
void SetComTimeout_2(unsigned ms);
void InstallComInputData_2(ComInputHook hook);

int SetBaudrate_2(uint32_t baud);
int SetDataFormat_2(int data, int parity, int stop);
void SetBreakMode_2(int on);
void SendBreak_2(int ms);
int IsDetectBreak_2();

int ReadCom_2();
int IsCom_2();
int ClearCom_2();
int ReadComn_DMA_2(char* buf, int max);
int DataSizeInCom_DMA_2();
int ReadCom_DMA_2();
int IsCom_DMA_2();
int ClearCom_DMA_2();
int PutInBuf_2(int byte);
int GetInputBufFreeSize_2();

int ToCom_2(int byte);
int ToComBufn_2(const char* data, int count);
void ClearTxBuffer_2();
int GetTxBufferFreeSize_2();
int IsComOutBufEmpty_2();
int IsTxBufEmpty_2();
int WaitTransmitOver_2();

void SetRs485ToTxMode_2();
void SetRs485ToRxMode_2();
uint8_t SetQR58_Baud(uint16_t port, uint32_t baud_hundreds, uint8_t current);
uint8_t SetQR58_Data(uint16_t port, int frame_bits, uint8_t current);
void SetQR58_Again();

void Serial_Isr_2();
void DmaIsr_2();
