// The generic serial interface: result codes, the per-operation call tables
// indexed by port number 0 to 8, the calls that dispatch through them, the
// port-count probe and formatted printing to a port.
#pragma once

#include <cstdint>

// Result codes of the serial drivers.
constexpr int kComOk = 0;
constexpr int kComBadPort = -1;
constexpr int kComBadDataBits = -2;
constexpr int kComBadParity = -3;
constexpr int kComBadStopBits = -4;
constexpr int kComTimeout = -5;
constexpr int kComNoData = -6;
constexpr int kComOverflow = -7;
constexpr int kComBadBaud = -13;
constexpr int kComBadTrigger = -17;
constexpr int kComNoMemory = -20;

// Parity codes.
constexpr int kParityNone = 0, kParityEven = 1, kParityOdd = 2, kParityMark = 3, kParitySpace = 4;

// Per-port UART types (index port - 1) and receive-FIFO trigger levels.
constexpr int16_t kUart188 = 188, kUart550 = 550, kUart850 = 850, kUart950 = 950;
extern int16_t UartType_[8];
extern int16_t TriggerLevel[8];

// Signatures of the table entries.
using ComIntFn = int (*)();
using ComVoidFn = void (*)();
using ComIntArgFn = int (*)(int);
using ComVoidArgFn = void (*)(int);
using ComBaudFn = int (*)(uint32_t);
using ComFormatFn = int (*)(int, int, int);
using ComBlockFn = int (*)(const char*, int);

// The null entries, one per signature.
int IntNull_0();
int IntNull_0(int);
int IntNull_1();
void VoidNull();
void VoidNull(int);

extern const ComIntFn IsDetectBreak_[9];
extern const ComVoidArgFn SendBreak_[9];
extern const ComVoidArgFn SetBreakMode_[9];
extern const ComIntFn ClearCom_[9];
extern const ComVoidFn ClearTxBuffer_[9];
extern const ComBlockFn ToComBufn_[9];
extern const ComIntFn RestoreCom_[9];
extern const ComVoidFn SetRtsActive_[9];
extern const ComVoidFn SetRtsInactive_[9];
extern const ComIntFn GetCtsStatus_[9];
extern const ComVoidFn SetDtrActive_[9];
extern const ComVoidFn SetDtrInactive_[9];
extern const ComIntFn GetDsrStatus_[9];
extern const ComIntFn GetMSR_[9];
extern const ComIntFn GetCurMsr_[9];
extern const ComIntFn GetMsrChanged_[9];
extern const ComIntFn ClrMsrChanged_[9];
extern const ComIntFn IsCom_[9];
extern const ComIntFn ReadCom_[9];
extern const ComBaudFn SetBaudrate_[9];
extern const ComFormatFn SetDataFormat_[9];
extern const ComIntArgFn ToCom_[9];
extern const ComIntFn GetTxBufferFreeSize_[9];
extern const ComIntFn WaitTransmitOver_[9];
extern const ComVoidArgFn SetCtsControlMode_[9];
extern const ComVoidArgFn SetRtsControlMode_[9];
extern const ComIntFn GetCtsControlMode_[9];
extern const ComIntFn GetRtsControlMode_[9];
extern const ComIntArgFn SetComFifoTriggerLevel_[9];
extern const ComIntFn GetComFifoTriggerLevel_[9];

// Generic calls: port 1 to 8, else -1 (IsCom: 0).
int IsDetectBreak(int port);
int SendBreak(int port, int ms);
int SetBreakMode(int port, int on);
int ClearCom(int port);
int ClearTxBuffer(int port);
int ToComBufn(int port, const char* buf, int n);
int RestoreCom(int port);
int SetRtsActive(int port);
int SetRtsInactive(int port);
int GetCtsStatus(int port);
int SetDtrActive(int port);
int SetDtrInactive(int port);
int GetDsrStatus(int port);
int GetMSR(int port);
int GetCurMsr(int port);
int GetMsrChanged(int port);
int ClrMsrChanged(int port);
int IsCom(int port);
int ReadCom(int port);
int SetBaudrate(int port, uint32_t baud);
int SetDataFormat(int port, int dataBits, int parity, int stopBits);
int ToCom(int port, int byte);
int GetTxBufferFreeSize(int port);
int WaitTransmitOver(int port);
int SetCtsControlMode(int port, int mode);
int SetRtsControlMode(int port, int mode);
int GetCtsControlMode(int port);
int GetRtsControlMode(int port);
int SetComFifoTriggerLevel(int port, int level);
int GetComFifoTriggerLevel(int port);

int Chk_Port(int port);
int GetComportNumber();
// Formats into a 160-byte buffer (longer texts are cut at 159 characters)
// and queues the text on the port; returns the formatted length.
int printCom(int port, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
