// External UART drivers of COM3 to COM8: identification and indexed-register
// access, the per-port drivers (COM3 to COM5 with modem-line control, COM6 to
// COM8 without), and the three interrupt lines each shared by two UARTs.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

// --- identification -----------------------------------------------------------
int Is16c850(int base);
// Returns the fourth identification byte when the first three match and 0 otherwise, so a non-zero
// result serves both as "found" and as the value that tells matching parts apart.
int IsOX16c950(int base);
// Returns 0 in every case, so the result says nothing about whether a chip took the value.
int WriteIcr(int base, int index, int value);
// The acr argument must be the value currently meant to be in the chip's ACR: the read overwrites
// that register to open read access, then writes acr back with bit 6 cleared.
int ReadIcr(int base, int index, int acr);
// Replaces the whole ACR with 0x30 (on) or 0x20 (off) and returns that value. Keep the result,
// because ReadIcr and _950_GetRFL need it as their acr argument; a stale copy there would undo the
// mode.
int SetRs485HalfDuplexMode(int base, int on);
// Needs the current ACR value like ReadIcr, but writes it back with bit 7 cleared instead of bit
// 6.
int _950_GetRFL(int base, int acr);
// A single read of offset 7. It yields a FIFO count only after Is16c850 has recognised the part
// and switched that offset over to the count.
int _850_GetFC(int base);

// --- per-port drivers -----------------------------------------------------------
using ComInputHook = int (*)(int);

extern uint8_t UartTmpData[128];

// The per-port state of one external UART port; each member is also reached
// by its per-port name (InData_3, ComErr_6, ...).
struct UartPortState {
  // The UART registers lie at small offsets from this address, for instance base + 3 for the line
  // control register.
  int16_t ComBase;
  int16_t Port;     // 3 to 8
  int16_t Partner;  // the other port on the same interrupt line
  bool Modem;       // COM3 to COM5: modem-line control
  bool Open;        // opened successfully and not closed since
  uint8_t* InData;
  uint8_t* OutData;
  // Sizes and the four indexes below are signed 16-bit, so neither buffer can be larger than 32767
  // bytes.
  int16_t InBufSize, OutBufSize;
  int16_t InInIdx, InOutIdx, OutInIdx, OutOutIdx;
  uint8_t ComErr;
  int32_t lLostDataNo;
  int16_t SizeToXoff, SizeToXon;
  uint8_t bUseXonXoff;
  uint8_t ReceiveXoff, NeedXoff, SendXoff;
  // These and the DTR/DSR members exist in all six elements, but only COM3 to COM5 get per-port
  // names for them, through UART_DECLARE_MODEM.
  int16_t fCtsControlMode, fRtsControlMode;
  int16_t CurCTS, CurRTS;
  int16_t fDtrControlMode, fDsrControlMode, CurDTR;
  // On 16550-type UARTs the FIFO control register is write-only, and reading its offset returns
  // the interrupt identification instead, so its value has to be remembered in software.
  uint8_t ComFcr;
  int16_t TxChunk;
  // The 16C950 helpers put back whatever ACR value they are handed, so a copy like this must
  // follow each write of that register.
  uint8_t ComAcr;
  uint16_t ComTimeout;
  uint8_t UartTimeout;
  ComInputHook DoInputData;
  int16_t bGetBreak, CurMsr, bMsrChanged;
  // The divisor latch can be reached only while LCR bit 7 is set, so anything that puts both back
  // must write the divisor first and the LCR last, the order Is16c850 uses.
  uint8_t SavedLcr;
  uint16_t SavedDivisor;
  // Called by the handler of the shared interrupt line. Null makes the handler skip this port, so
  // its partner can run alone.
  void (*DoUart)();
  // Needs 32 bits: a rate such as 115200 is beyond the 65535 a 16-bit member could hold.
  uint32_t Baud;  // for the drain bound of WaitTransmitOver
};
// The index is the port number minus 3, so COM3 is element 0 and COM8 element 5. Ports sharing a
// line are three elements apart, such as COM3 at 0 and COM6 at 3.
extern UartPortState UartPort_[6];  // COM3 .. COM8

// Takes the type from the struct member, so a changed member type carries over by itself. The name
// is a reference, not a copy: writing ComErr_6 changes the struct. The macro supplies the
// semicolon, which is why the lists below have none.
#define UART_REF(name, N) extern decltype(UartPortState::name)& name##_##N;
// N is pasted into the names and must be a literal digit; a port number known only at run time
// cannot be used here. Adding a function to this list declares it for all six ports.
#define UART_DECLARE_COMMON(N)                                               \
  UART_REF(ComBase, N)                                                       \
  UART_REF(InData, N)                                                        \
  UART_REF(OutData, N)                                                       \
  UART_REF(InBufSize, N)                                                     \
  UART_REF(OutBufSize, N)                                                    \
  UART_REF(InInIdx, N)                                                       \
  UART_REF(InOutIdx, N)                                                      \
  UART_REF(OutInIdx, N)                                                      \
  UART_REF(OutOutIdx, N)                                                     \
  UART_REF(ComErr, N)                                                        \
  UART_REF(lLostDataNo, N)                                                   \
  UART_REF(SizeToXoff, N)                                                    \
  UART_REF(SizeToXon, N)                                                     \
  UART_REF(bUseXonXoff, N)                                                   \
  UART_REF(ReceiveXoff, N)                                                   \
  UART_REF(NeedXoff, N)                                                      \
  UART_REF(SendXoff, N)                                                      \
  UART_REF(ComFcr, N)                                                        \
  UART_REF(TxChunk, N)                                                       \
  UART_REF(ComAcr, N)                                                        \
  UART_REF(ComTimeout, N)                                                    \
  UART_REF(UartTimeout, N)                                                   \
  UART_REF(DoInputData, N)                                                   \
  UART_REF(bGetBreak, N)                                                     \
  UART_REF(CurMsr, N)                                                        \
  UART_REF(bMsrChanged, N)                                                   \
  UART_REF(SavedLcr, N)                                                      \
  UART_REF(SavedDivisor, N)                                                  \
  UART_REF(DoUart, N)                                                        \
  int SetComPortBufferSize_##N(int inSize, int outSize);                     \
  int InstallCom_##N(uint32_t baud, int dataBits, int parity, int stopBits); \
  int RestoreCom_##N();                                                      \
  int SetBaudrate_##N(uint32_t baud);                                        \
  int SetDataFormat_##N(int dataBits, int parity, int stopBits);             \
  int SetComFifoTriggerLevel_##N(int level);                                 \
  int GetComFifoTriggerLevel_##N();                                          \
  void SendBreak_##N(int ms);                                                \
  void SetBreakMode_##N(int on);                                             \
  int IsDetectBreak_##N();                                                   \
  int ToCom_##N(int byte);                                                   \
  int ToComBufn_##N(const char* buf, int n);                                 \
  int ReadCom_##N();                                                         \
  int ReadComn_##N(char* buf, int max);                                      \
  int IsCom_##N();                                                           \
  int ClearCom_##N();                                                        \
  void ClearTxBuffer_##N();                                                  \
  int GetInputBufFreeSize_##N();                                             \
  int GetTxBufferFreeSize_##N();                                             \
  int IsComOutBufEmpty_##N();                                                \
  int IsTxBufEmpty_##N();                                                    \
  int WaitTransmitOver_##N();                                                \
  void SetComTimeout_##N(int ms);                                            \
  void SetXonXoffControlMode_##N(int on);                                    \
  void InstallComInputData_##N(ComInputHook hook);                           \
  int PutInBuf_##N(int byte);                                                \
  void CheckXonXoff_##N();                                                   \
  int GetMSR_##N();                                                          \
  int GetCurMsr_##N();                                                       \
  int GetMsrChanged_##N();                                                   \
  int ClrMsrChanged_##N();                                                   \
  void ServiceUart_##N();

// The saved vector and interrupt control word are here because there is one of each per line, kept
// under the lower port of the pair. Run the installer once per restore: a second install would
// save the shared handler itself as the old vector.
#define UART_DECLARE_MODEM(N)           \
  UART_REF(fCtsControlMode, N)          \
  UART_REF(fRtsControlMode, N)          \
  UART_REF(CurCTS, N)                   \
  UART_REF(CurRTS, N)                   \
  UART_REF(fDtrControlMode, N)          \
  UART_REF(fDsrControlMode, N)          \
  UART_REF(CurDTR, N)                   \
  void SetRtsActive_##N();              \
  void SetRtsInactive_##N();            \
  int GetCtsStatus_##N();               \
  void SetDtrActive_##N();              \
  void SetDtrInactive_##N();            \
  int GetDsrStatus_##N();               \
  void SetCtsControlMode_##N(int mode); \
  void SetRtsControlMode_##N(int mode); \
  int GetCtsControlMode_##N();          \
  int GetRtsControlMode_##N();          \
  void SetDtrControlMode_##N(int mode); \
  int GetDtrControlMode_##N();          \
  void SetDsrControlMode_##N(int mode); \
  int GetDsrControlMode_##N();          \
  int SetMCR_##N(int bits);             \
  void SetMCR_Bit_##N(int bits);        \
  void ClearMCR_Bit_##N(int bits);      \
  void CheckInputBufSize_##N();         \
  extern isr_t OldUartVect_##N;         \
  extern uint16_t OldUartIntCtl_##N;    \
  void __InstallUartIsr_##N();          \
  void __RestoreUartIsr_##N();

// COM3 to COM5 expand both macros and COM6 to COM8 just the common one, so a use of
// SetRtsActive_6, for example, does not compile.
UART_DECLARE_COMMON(3)
UART_DECLARE_COMMON(4)
UART_DECLARE_COMMON(5)
UART_DECLARE_COMMON(6)
UART_DECLARE_COMMON(7)
UART_DECLARE_COMMON(8)
UART_DECLARE_MODEM(3)
UART_DECLARE_MODEM(4)
UART_DECLARE_MODEM(5)

// --- shared interrupt lines -----------------------------------------------------
void UartIsr_36();
// Runs COM4's service routine, then COM7's, and signals end of interrupt only after both, since
// either UART may have raised the line.
void UartIsr_47();
void UartIsr_58();
// Tries the second port even when the first fails. Results 0 and -2 give -2, while -1 and -2 give
// -1, so a failure may still leave one of the two ports open.
int InstallCom_36(uint32_t baud, int dataBits, int parity, int stopBits);
int InstallCom_47(uint32_t baud, int dataBits, int parity, int stopBits);
int InstallCom_58(uint32_t baud, int dataBits, int parity, int stopBits);
// Closes the lower port first and returns 0 whatever the two closers report.
int RestoreCom_36();
int RestoreCom_47();
int RestoreCom_58();
