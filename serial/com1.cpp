/*
 * Runs a serial port on one of the processor's own channels and adds software flow control and
 * modem lines to it. The channel work itself is left to the Proc calls, which reach this port's
 * variables and hooks through the com1 descriptor. Bytes to send wait in the output ring until
 * Serial_Isr_1 hands them on through serve_tx; received bytes pass through take_received to the
 * DoInputData_1 hook, by default PutInBuf_1. Main loop and interrupt share the rings and the
 * flow-control flags. The port must be opened with InstallCom_1 or InstallCom_DMA_1 before the
 * interrupt serves any output.
 */
#include "serial/com1.h"

#include <cstdarg>
#include <cstdio>

#include "board/pio.h"
#include "serial/com.h"
#include "serial/proc_channel.h"

uint8_t* InKR52Buf_1 = nullptr;
uint8_t* OutKR52Buf_1 = nullptr;
int16_t InBufSize_1 = 1024, OutBufSize_1 = 1024;
int16_t InEndIdx_1 = 0, InBeginIdx_1 = 0, OutEndIdx_1 = 0, OutBeginIdx_1 = 0;
uint8_t err_1 = 0;
uint32_t lLostDataNo_1 = 0, lFrameErrorNo_1 = 0, Rcnt_1 = 0;
int16_t bGetBreak_1 = 0;
// Both limits are free space in the input ring: below 256 bytes an XOFF is due, above 512 an XON.
// The gap keeps the port from switching back and forth around one fill level.
int16_t SizeToXoff_1 = 256, SizeToXon_1 = 512;
// ReceiveXoff_1: the peer has stopped us. NeedXoff_1: an XOFF waits for the transmit interrupt.
// SendXoff_1: our XOFF went out and no XON has followed yet.
uint8_t bUseXonXoff_1 = 0, ReceiveXoff_1 = 0, NeedXoff_1 = 0, SendXoff_1 = 0;
int16_t fCtsControlMode_1 = 0, fRtsControlMode_1 = 0;
// bTxEnabled_1 drops to 0 when serve_tx stops for a missing CTS; CheckCtsStatus_1 sets it again.
int16_t CurRTS_1 = 0, CurCTS_1 = 0, bCtsChanged_1 = 0, bTxEnabled_1 = 1, bRtsCtsPinsSet_1 = 0;
// This change record is separate from CurCTS_1 and bCtsChanged_1, so using one does not disturb
// the other.
uint8_t PrevCts_1 = 0, bMsrChanged_1 = 0;
int16_t _Stop2_1 = 0, _SetB8_1 = 0, ComData7_1 = 0;
uint16_t ComTimeout_1 = 10;
ComInputHook DoInputData_1 = PutInBuf_1;
int16_t UseDMA_1 = 0, DmaReadIdx_1 = 0, DmaWrapCount_1 = 0;
isr_t OldVectA = nullptr;

namespace {

constexpr uint16_t kCtl = 0xFF80, kSts = kCtl + kScStatus, kRx = kCtl + kScRx;
constexpr int kRtsPin = 20, kCtsPin = 21;
constexpr uint8_t kXoff = 0x13, kXon = 0x11;

void InitRtsCtsPins_1() {
  // set_rts and GetCtsStatus_1 test this flag, so the pins are set up on first use even before the
  // port is opened.
  bRtsCtsPinsSet_1 = 1;
  SetPioDir(kRtsPin, 0);
  SetPioDir(kCtsPin, 3);
}

// A transmitter stopped by software CTS gating starts again as soon as a
// main-loop call sees CTS back.
void restart_if_cts_back();

// An XOFF left over from the last session would otherwise hold the transmitter of the newly opened
// port.
void reset_xon_xoff() { ReceiveXoff_1 = NeedXoff_1 = SendXoff_1 = 0; }

void SetDmaMode_1() {
  // Clearing kScFlow with the DMA field ends the hardware handshake, so the pins return to the
  // modes that hardware_handshake(false) gives them.
  outpw(kCtl, uint16_t((inpw(kCtl) & ~(kScDmaField | kScFlow)) | 0x8000));
  SetPioDir(kRtsPin, 0);
  SetPioDir(kCtsPin, 3);
}

bool xoff_received() { return bUseXonXoff_1 && ReceiveXoff_1; }

// The peer held off by our XOFF hears XON once the ring has room again.
void xon_when_room() {
  if (bUseXonXoff_1 && SendXoff_1) CheckXonXoff_1();
}

// The descriptor holds pointers, so the Proc code works on the same variables that the functions
// here read and set.
ProcChannel com1 = {
    .ctl = kCtl,
    .int_ctl = 0xFF44,
    .dma = 0xFFC0,
    .dma_int_ctl = 0xFF34,
    .open_int_ctl = 0x11,
    .serial_type = 0x14,
    .dma_type = 0x0A,
    .trigger_index = 0,
    .serial_isr = Serial_Isr_1,
    .dma_isr = DmaIsr_1,
    .in_buf = &InKR52Buf_1,
    .out_buf = &OutKR52Buf_1,
    .in_buf_size = &InBufSize_1,
    .out_buf_size = &OutBufSize_1,
    .in_end = &InEndIdx_1,
    .in_begin = &InBeginIdx_1,
    .out_end = &OutEndIdx_1,
    .out_begin = &OutBeginIdx_1,
    .err = &err_1,
    .got_break = &bGetBreak_1,
    .stop2 = &_Stop2_1,
    .setb8 = &_SetB8_1,
    .data7 = &ComData7_1,
    .timeout = &ComTimeout_1,
    .use_dma = &UseDMA_1,
    .dma_read_idx = &DmaReadIdx_1,
    .dma_wraps = &DmaWrapCount_1,
    .old_dma_vector = &OldVectA,
    .main_loop_call = restart_if_cts_back,
    .on_open = reset_xon_xoff,
    .set_dma_mode = SetDmaMode_1,
    .before_output = nullptr,
    .tx_held = xoff_received,
    .after_read = xon_when_room,
    .format_set = nullptr,
    .baud_set = nullptr,
    .break_set = nullptr,
};

void restart_if_cts_back() {
  // After a CTS stop the transmit interrupt is off and cannot notice CTS returning, so this poll
  // is what gets output moving again.
  if (com1.open && !bTxEnabled_1 && (fCtsControlMode_1 & 1)) CheckCtsStatus_1();
}

// Serve the transmit side of the serial interrupt.
void serve_tx(uint16_t st) {
  if (bUseXonXoff_1) {
    // Flow bytes go ahead of data and are sent even when the peer has stopped us or CTS is
    // inactive; otherwise two full sides could block each other.
    bool due = NeedXoff_1 || (SendXoff_1 && GetInputBufFreeSize_1() > SizeToXon_1);
    if (due) {
      // The transmit interrupt stays on, so the flow byte is tried again at the next one.
      if (!(st & kScThre)) return;
      if (NeedXoff_1) {
        ProcSendByte(com1, kXoff);
        SendXoff_1 = 1;
        NeedXoff_1 = 0;
      } else {
        ProcSendByte(com1, kXon);
        SendXoff_1 = 0;
      }
      // With the data held or none queued, there is nothing more to send, and a transmitter left
      // on would keep interrupting.
      if (ReceiveXoff_1 || ProcOutEmpty(com1)) ProcTxOff(com1);
      return;
    }
    if (ReceiveXoff_1) {
      ProcTxOff(com1);
      return;
    }
  }
  if (ProcOutEmpty(com1)) {
    ProcTxOff(com1);
  } else if ((fCtsControlMode_1 & 1) && !(st & kScCts)) {
    bTxEnabled_1 = 0;
    ProcTxOff(com1);
  } else if (st & kScThre) {
    ProcSendNext(com1);
    if (ProcOutEmpty(com1)) ProcTxOff(com1);
  }
}

void take_received(uint8_t b) {
  b = ProcReceived(com1, b);
  ++Rcnt_1;
  // XON and XOFF are taken out of the stream and do not reach the hook, so binary data containing
  // 0x11 or 0x13 cannot use this mode. Rcnt_1 has already counted them.
  if (bUseXonXoff_1 && b == kXoff) {
    ReceiveXoff_1 = 1;
    ProcTxOff(com1);
  } else if (bUseXonXoff_1 && b == kXon) {
    ReceiveXoff_1 = 0;
    if (!ProcOutEmpty(com1)) ProcTxOn(com1);
  } else {
    DoInputData_1(b);
  }
}

}  // namespace

// --- open and close -----------------------------------------------------------

int InstallCom_1(uint32_t baud, int data, int parity, int stop) {
  if (com1.open) RestoreCom_1();
  int r = ProcInstall(com1, baud, data, parity, stop);
  if (r != kComOk) return r;
  bTxEnabled_1 = 1;
  CurCTS_1 = (inpw(kSts) & kScCts) ? 1 : 0;
  // The modes go to 0 before RTS is raised, because set_rts does nothing while a hardware
  // handshake from an earlier session is in force.
  SetRtsControlMode_1(0);
  SetCtsControlMode_1(0);
  SetRtsActive_1();
  return kComOk;
}

int InstallCom_DMA_1(uint32_t baud, int data, int parity, int stop) {
  int r = InstallCom_1(baud, data, parity, stop);
  if (r != kComOk || !InKR52Buf_1) return r;  // no input storage: interrupt receive
  ProcStartDmaReceive(com1);
  return kComOk;
}

int RestoreCom_1() { return com1.open ? ProcRestore(com1) : kComOk; }

void SetComPortBufferSize_1(int in, int out) {
  ProcSetBufferSize(com1, in, out);
  // Taken from the stored size, not from the argument: an input ring of 2048 gives 512 and 1024.
  SizeToXoff_1 = int16_t(InBufSize_1 / 4);
  SizeToXon_1 = int16_t(InBufSize_1 / 2);
}

void SetComTimeout_1(unsigned ms) { ComTimeout_1 = uint16_t(ms); }
void SetXonXoffControlMode_1(int on) { bUseXonXoff_1 = uint8_t(on); }
void InstallComInputData_1(ComInputHook hook) { DoInputData_1 = hook ? hook : PutInBuf_1; }

// --- line ----------------------------------------------------------------------

int SetBaudrate_1(uint32_t baud) { return ProcSetBaudrate(com1, baud); }
int SetDataFormat_1(int data, int parity, int stop) { return ProcSetDataFormat(com1, data, parity, stop); }
void SetBreakMode_1(int on) { ProcSetBreakMode(com1, on); }
void SendBreak_1(int ms) { ProcSendBreak(com1, ms); }
int IsDetectBreak_1() { return ProcIsDetectBreak(com1); }

// --- receive --------------------------------------------------------------------

int PutInBuf_1(int byte) {
  if (ProcPutIn(com1, byte) != kComOk) {
    ++lLostDataNo_1;
    return kComOverflow;
  }
  // One XOFF is enough, so none is asked for while another is waiting or in force. ProcTxOn is
  // needed because the transmitter may be idle, and the XOFF leaves from its interrupt.
  if (bUseXonXoff_1 && GetInputBufFreeSize_1() < SizeToXoff_1 && !SendXoff_1 && !NeedXoff_1) {
    NeedXoff_1 = 1;
    ProcTxOn(com1);
  }
  return kComOk;
}

int GetInputBufFreeSize_1() { return ProcInFree(com1); }

void CheckXonXoff_1() {
  // The test and the restart must not be split by the interrupt. The XON itself is sent by
  // serve_tx, which then clears SendXoff_1.
  cpu_flags_t f = save_flags_disable();
  if (SendXoff_1 && GetInputBufFreeSize_1() > SizeToXon_1) ProcTxOn(com1);
  restore_flags(f);
}

int IsCom_1() { return ProcIsCom(com1); }
int ReadCom_1() { return ProcReadCom(com1); }
int ClearCom_1() { return ProcClearCom(com1); }
int ReadComn_DMA_1(char* buf, int max) { return ProcReadComn(com1, buf, max); }
int DataSizeInCom_DMA_1() { return ProcDmaDataSize(com1); }
int ReadCom_DMA_1() { return ProcReadComDma(com1); }
int IsCom_DMA_1() { return DataSizeInCom_DMA_1() != 0 ? 1 : 0; }
int ClearCom_DMA_1() { return ProcClearComDma(com1); }

// --- transmit -------------------------------------------------------------------

int ToCom_1(int byte) { return ProcToCom(com1, byte); }
int ToComBufn_1(const char* data, int count) { return ProcToComBufn(com1, data, count); }
void ClearTxBuffer_1() { ProcClearTxBuffer(com1); }
int GetTxBufferFreeSize_1() { return ProcTxFree(com1); }
int IsComOutBufEmpty_1() { return ProcIsOutEmpty(com1); }
int IsTxBufEmpty_1() { return ProcIsTxEmpty(com1); }
int WaitTransmitOver_1() { return ProcWaitTransmitOver(com1); }

// --- flow control and modem lines ---------------------------------------------

static void hardware_handshake(bool on) {
  if (on) {
    SetPioDir(kCtsPin, 3);
    SetPioDir(kRtsPin, 3);
    ProcChangeCtl(com1, kScFlow, 0);
  } else {
    ProcChangeCtl(com1, 0, kScFlow);
    SetPioDir(kRtsPin, 0);
    SetPioDir(kCtsPin, 3);
  }
}

// Modes 2 and 3 are the hardware handshake, which sets both sides; below
// that each side has its own mode (one left at 2 takes the other's).
static void set_control_mode(int16_t* mode_of_side, int16_t* other_side, int mode) {
  if (mode < 0 || mode > 3) return;
  if (mode >= 2) {
    // Mode 3 is stored as 2 and reads back as 2.
    fCtsControlMode_1 = fRtsControlMode_1 = 2;
    hardware_handshake(true);
    return;
  }
  hardware_handshake(false);
  // After mode 2, SetCtsControlMode_1(1) puts both sides at 1, as RTS cannot stay in a handshake
  // just switched off; a later SetRtsControlMode_1(0) leaves CTS at 1.
  if (*other_side == 2) *other_side = int16_t(mode);
  *mode_of_side = int16_t(mode);
}

void SetCtsControlMode_1(int mode) { set_control_mode(&fCtsControlMode_1, &fRtsControlMode_1, mode); }
void SetRtsControlMode_1(int mode) { set_control_mode(&fRtsControlMode_1, &fCtsControlMode_1, mode); }
int GetCtsControlMode_1() { return fCtsControlMode_1; }
int GetRtsControlMode_1() { return fRtsControlMode_1; }

static void set_rts(int active) {
  if (!bRtsCtsPinsSet_1) InitRtsCtsPins_1();
  // In mode 2 RTS belongs to the hardware handshake. Otherwise the pin is driven active low: 0 is
  // active.
  if (fRtsControlMode_1 > 1) return;
  SetPio(kRtsPin, active ? 0 : 1);
  CurRTS_1 = int16_t(active);
}

void SetRtsActive_1() { set_rts(1); }
void SetRtsInactive_1() { set_rts(0); }

int GetCtsStatus_1() {
  if (!bRtsCtsPinsSet_1) InitRtsCtsPins_1();
  return inpw(kSts) & kScCts;
}

void CheckCtsStatus_1() {
  if (fCtsControlMode_1 == 2) return;
  if (GetCtsStatus_1()) {
    if (!CurCTS_1) {
      CurCTS_1 = 1;
      bCtsChanged_1 = 1;
    }
    if (!bTxEnabled_1) {
      bTxEnabled_1 = 1;
      // The interrupt changes the same control register, so the read and the write must stay
      // together.
      cpu_flags_t f = save_flags_disable();
      uint16_t set = ProcOutEmpty(com1) ? kScThre : kScTxOn;
      if (com1.open) outpw(kCtl, uint16_t(inpw(kCtl) | set));
      restore_flags(f);
    }
  } else if (CurCTS_1) {
    CurCTS_1 = 0;
    bCtsChanged_1 = 1;
  }
}

int GetMSR_1() {
  uint8_t cts = GetCtsStatus_1() ? 1 : 0;
  if (cts != PrevCts_1) bMsrChanged_1 = 1;
  PrevCts_1 = cts;
  return cts ? 0x10 : 0;
}

int GetCurMsr_1() {
  // GetMSR_1 runs first because it updates the change flag. Bit 0 reports a CTS change, as in a
  // UART's modem status: 0x11 is CTS on after a change, 0x01 is CTS gone.
  int msr = GetMSR_1();
  return bMsrChanged_1 ? msr + 1 : msr;
}

int GetMsrChanged_1() {
  GetMSR_1();
  return bMsrChanged_1;
}

int ClrMsrChanged_1() {
  bMsrChanged_1 = 0;
  return 0;
}

void SetMCR_Bit_1(int bits) {
  // Bit 1 is RTS, as in a UART's MCR; the other bits have no effect here.
  if (bits & 0x02) SetRtsActive_1();
}

void ClearMCR_Bit_1(int bits) {
  if (bits & 0x02) SetRtsInactive_1();
}

// --- output --------------------------------------------------------------------

// Texts longer than 255 characters are cut.
int printCom_1(const char* fmt, ...) {
  static char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  if (n >= int(sizeof buf)) n = int(sizeof buf) - 1;
  if (n > 0) ToComBufn_1(buf, n);
  return n;
}

// --- interrupts ------------------------------------------------------------------

void Serial_Isr_1() {
  uint16_t st = inpw(kSts);
  if (st & kScErrorBits) {
    if (st & kScOverrun) ++lLostDataNo_1;
    if (st & kScFramingError) ++lFrameErrorNo_1;
    if (st & kScBreakSeen) bGetBreak_1 = 1;
    outpw(kSts, st & kScClearErrors);
  }
  // One interrupt serves either receive or transmit, receive first. The byte that comes with a
  // break is read to empty the register, then dropped.
  if (st & kScRdr) {
    uint8_t b = uint8_t(inpw(kRx));
    if (!(st & kScBreakSeen)) take_received(b);
  } else if (com1.open) {
    serve_tx(st);
  } else {
    ProcTxOff(com1);
  }
  // Every path must end here: until this is written the interrupt controller holds back further
  // interrupts of this source.
  outpw(kEoiPort, com1.serial_type);
}

void DmaIsr_1() { ProcDmaIsr(com1); }
