// Call tables and the generic calls that reach any serial port by number.
#include "serial/com.h"

#include <cstdarg>
#include <cstdio>

#include "platform/cpu.h"
#include "serial/com1.h"
#include "serial/com2.h"
#include "serial/uart.h"

// The same name exists with and without an argument; the pointer type of each table picks the
// overload. IntNull_1 fills tables where a port without the line or the FIFO must read 1 instead
// of 0.
int IntNull_0() { return 0; }
int IntNull_0(int) { return 0; }
int IntNull_1() { return 1; }
void VoidNull() {}
void VoidNull(int) {}

// Every port has a driver entry.
#define COM_ALL(name, null) \
  { null, name##1, name##2, name##3, name##4, name##5, name##6, name##7, name##8 }
// COM1 and COM3 to COM5 (the ports with RTS and CTS).
#define COM_MODEM(name, null) \
  { null, name##1, null, name##3, name##4, name##5, null, null, null }
// COM1 and COM3 to COM8 (modem status).
#define COM_MSR(name, null) \
  { null, name##1, null, name##3, name##4, name##5, name##6, name##7, name##8 }
// COM3 to COM8 (receive FIFO).
#define COM_FIFO(name, null) \
  { null, null, null, name##3, name##4, name##5, name##6, name##7, name##8 }
// COM4 only (DTR and DSR).
#define COM_DTR(name, null) \
  { null, null, null, null, name##4, null, null, null, null }

// The tables are indexed by the port number itself, so they have nine entries and entry 0 is a
// null. Code that indexes a table directly gets no range check; the generic calls below go through
// Chk_Port first.
const ComIntFn IsDetectBreak_[9] = COM_ALL(IsDetectBreak_, IntNull_0);
const ComVoidArgFn SendBreak_[9] = COM_ALL(SendBreak_, VoidNull);
const ComVoidArgFn SetBreakMode_[9] = COM_ALL(SetBreakMode_, VoidNull);
const ComIntFn ClearCom_[9] = COM_ALL(ClearCom_, IntNull_0);
const ComVoidFn ClearTxBuffer_[9] = COM_ALL(ClearTxBuffer_, VoidNull);
static int BlockNull(const char*, int) { return 0; }
const ComBlockFn ToComBufn_[9] = COM_ALL(ToComBufn_, BlockNull);
const ComIntFn RestoreCom_[9] = COM_ALL(RestoreCom_, IntNull_0);
const ComVoidFn SetRtsActive_[9] = COM_MODEM(SetRtsActive_, VoidNull);
const ComVoidFn SetRtsInactive_[9] = COM_MODEM(SetRtsInactive_, VoidNull);
// COM2 and COM6 to COM8 have no CTS entry and read 1, so a caller that waits for CTS before
// sending is not held up on them.
const ComIntFn GetCtsStatus_[9] = COM_MODEM(GetCtsStatus_, IntNull_1);
const ComVoidFn SetDtrActive_[9] = COM_DTR(SetDtrActive_, VoidNull);
const ComVoidFn SetDtrInactive_[9] = COM_DTR(SetDtrInactive_, VoidNull);
const ComIntFn GetDsrStatus_[9] = COM_DTR(GetDsrStatus_, IntNull_1);
const ComIntFn GetMSR_[9] = COM_MSR(GetMSR_, IntNull_0);
const ComIntFn GetCurMsr_[9] = COM_MSR(GetCurMsr_, IntNull_0);
const ComIntFn GetMsrChanged_[9] = COM_MSR(GetMsrChanged_, IntNull_0);
const ComIntFn ClrMsrChanged_[9] = COM_MSR(ClrMsrChanged_, IntNull_0);
const ComIntFn IsCom_[9] = COM_ALL(IsCom_, IntNull_0);
const ComIntFn ReadCom_[9] = COM_ALL(ReadCom_, IntNull_0);
static int BaudNull(uint32_t) { return 0; }
const ComBaudFn SetBaudrate_[9] = COM_ALL(SetBaudrate_, BaudNull);
static int FormatNull(int, int, int) { return 0; }
const ComFormatFn SetDataFormat_[9] = COM_ALL(SetDataFormat_, FormatNull);
const ComIntArgFn ToCom_[9] = COM_ALL(ToCom_, IntNull_0);
const ComIntFn GetTxBufferFreeSize_[9] = COM_ALL(GetTxBufferFreeSize_, IntNull_0);
const ComIntFn WaitTransmitOver_[9] = COM_ALL(WaitTransmitOver_, IntNull_0);
const ComVoidArgFn SetCtsControlMode_[9] = COM_MODEM(SetCtsControlMode_, VoidNull);
const ComVoidArgFn SetRtsControlMode_[9] = COM_MODEM(SetRtsControlMode_, VoidNull);
const ComIntFn GetCtsControlMode_[9] = COM_MODEM(GetCtsControlMode_, IntNull_0);
const ComIntFn GetRtsControlMode_[9] = COM_MODEM(GetRtsControlMode_, IntNull_0);
const ComIntArgFn SetComFifoTriggerLevel_[9] = COM_FIFO(SetComFifoTriggerLevel_, IntNull_0);
const ComIntFn GetComFifoTriggerLevel_[9] = COM_FIFO(GetComFifoTriggerLevel_, IntNull_1);

// The result is true for a bad port: 1 to 8 give 0, while 0 and 9 give -1.
int Chk_Port(int port) { return (port >= 1 && port <= 8) ? 0 : kComBadPort; }

// Forms a whole function body: it needs a parameter named port and returns on both paths. The
// driver's own result goes back unchanged.
#define COM_CALL(table, ...)              \
  if (Chk_Port(port)) return kComBadPort; \
  return table[port](__VA_ARGS__)
// For drivers that return nothing. The 0 says only that the port number was good: SetDtrActive(1)
// returns 0 though its table entry is VoidNull.
#define COM_DO(table, ...)                \
  if (Chk_Port(port)) return kComBadPort; \
  table[port](__VA_ARGS__);               \
  return 0

int IsDetectBreak(int port) { COM_CALL(IsDetectBreak_); }
int SendBreak(int port, int ms) { COM_DO(SendBreak_, ms); }
int SetBreakMode(int port, int on) { COM_DO(SetBreakMode_, on); }
int ClearCom(int port) { COM_CALL(ClearCom_); }
int ClearTxBuffer(int port) { COM_DO(ClearTxBuffer_); }
int ToComBufn(int port, const char* buf, int n) { COM_CALL(ToComBufn_, buf, n); }
int RestoreCom(int port) { COM_CALL(RestoreCom_); }
int SetRtsActive(int port) { COM_DO(SetRtsActive_); }
int SetRtsInactive(int port) { COM_DO(SetRtsInactive_); }
int GetCtsStatus(int port) { COM_CALL(GetCtsStatus_); }
int SetDtrActive(int port) { COM_DO(SetDtrActive_); }
int SetDtrInactive(int port) { COM_DO(SetDtrInactive_); }
int GetDsrStatus(int port) { COM_CALL(GetDsrStatus_); }
int GetMSR(int port) { COM_CALL(GetMSR_); }
int GetCurMsr(int port) { COM_CALL(GetCurMsr_); }
int GetMsrChanged(int port) { COM_CALL(GetMsrChanged_); }
int ClrMsrChanged(int port) { COM_CALL(ClrMsrChanged_); }
// A bad port gives 0 here, since -1 would look like waiting data to a caller that tests for
// nonzero.
int IsCom(int port) { return Chk_Port(port) ? 0 : IsCom_[port](); }
int ReadCom(int port) { COM_CALL(ReadCom_); }
int SetBaudrate(int port, uint32_t baud) { COM_CALL(SetBaudrate_, baud); }
int SetDataFormat(int port, int d, int p, int s) { COM_CALL(SetDataFormat_, d, p, s); }
int ToCom(int port, int byte) { COM_CALL(ToCom_, byte); }
int GetTxBufferFreeSize(int port) { COM_CALL(GetTxBufferFreeSize_); }
int WaitTransmitOver(int port) { COM_CALL(WaitTransmitOver_); }
int SetCtsControlMode(int port, int mode) { COM_DO(SetCtsControlMode_, mode); }
int SetRtsControlMode(int port, int mode) { COM_DO(SetRtsControlMode_, mode); }
int GetCtsControlMode(int port) { COM_CALL(GetCtsControlMode_); }
int GetRtsControlMode(int port) { COM_CALL(GetRtsControlMode_); }
int SetComFifoTriggerLevel(int port, int level) { COM_CALL(SetComFifoTriggerLevel_, level); }
int GetComFifoTriggerLevel(int port) { COM_CALL(GetComFifoTriggerLevel_); }

namespace {

// Loop-back test of the UART at base; the MCR of an open port is put back.
bool uart_answers(int base) {
  // Bit 4 of the MCR sets loop-back, in which a 16550-type UART feeds its modem outputs to its own
  // status inputs. After plain loop-back the entries raise DTR, RTS, OUT1 and OUT2 in turn,
  // expected back as DSR 0x20, CTS 0x10, RI 0x40 and DCD 0x80.
  static const uint8_t mcr_out[5] = {0x10, 0x11, 0x12, 0x14, 0x18};
  static const uint8_t msr_in[5] = {0x00, 0x20, 0x10, 0x40, 0x80};
  bool ok[5];
  // Interrupts stay off until the MCR is back, so that no handler runs while the port's modem
  // lines are looped.
  cpu_flags_t f = save_flags_disable();
  uint8_t saved = inp(base + 4);
  for (int i = 0; i < 5; ++i) {
    outp(base + 4, mcr_out[i]);
    // The low four bits only tell which lines changed, which the test itself causes, so they are
    // masked off.
    ok[i] = (inp(base + 6) & 0xF0) == msr_in[i];
  }
  outp(base + 4, saved);
  restore_flags(f);
  return ok[0] && ok[2] && ok[3] && ok[4];  // DSR may not follow DTR
}

}  // namespace

int GetComportNumber() {
  // COM1 and COM2 are counted without a test. The probe goes from 0x10 to 0x38 in steps of 8 and
  // stops at the first silent base: if 0x10 and 0x18 answer and 0x20 does not, the result is 4,
  // whatever lies above.
  int count = 2;
  for (int base = 0x10; base <= 0x38 && uart_answers(base); base += 8) ++count;
  return count;
}

int printCom(int port, const char* fmt, ...) {
  static char buf[160];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  // vsnprintf returns the length of the uncut text, say 200, of which buf holds 159. Without the
  // limit ToComBufn would be told to read past the buffer.
  if (n > int(sizeof buf) - 1) n = int(sizeof buf) - 1;
  if (n) ToComBufn(port, buf, n);
  return n;
}
