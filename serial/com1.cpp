#include "serial/com1.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "board/lib.h"
#include "board/pio.h"
#include "board/timebase.h"
#include "serial/com.h"
#include "serial/proc_serial.h"

uint8_t* InKR52Buf_1 = nullptr;
uint8_t* OutKR52Buf_1 = nullptr;
int16_t InBufSize_1 = 1024, OutBufSize_1 = 1024;
int16_t InEndIdx_1 = 0, InBeginIdx_1 = 0, OutEndIdx_1 = 0, OutBeginIdx_1 = 0;
uint8_t err_1 = 0;
uint32_t lLostDataNo_1 = 0, lFrameErrorNo_1 = 0, Rcnt_1 = 0;
int16_t bGetBreak_1 = 0;
int16_t SizeToXoff_1 = 256, SizeToXon_1 = 512;
uint8_t bUseXonXoff_1 = 0, ReceiveXoff_1 = 0, NeedXoff_1 = 0, SendXoff_1 = 0;
int16_t fCtsControlMode_1 = 0, fRtsControlMode_1 = 0;
int16_t CurRTS_1 = 0, CurCTS_1 = 0, bCtsChanged_1 = 0, bTxEnabled_1 = 1, bRtsCtsPinsSet_1 = 0;
uint8_t PrevCts_1 = 0, bMsrChanged_1 = 0;
int16_t _Stop2_1 = 0, _SetB8_1 = 0, ComData7_1 = 0;
uint16_t ComTimeout_1 = 10;
ComInputHook DoInputData_1 = PutInBuf_1;
int16_t UseDMA_1 = 0, DmaReadIdx_1 = 0, DmaWrapCount_1 = 0;
isr_t OldVectA = nullptr;

namespace {

constexpr uint16_t kCtl = 0xFF80, kSts = kCtl + kScStatus, kTx = kCtl + kScTx, kRx = kCtl + kScRx;
constexpr uint16_t kBaud = kCtl + kScBaud, kIntCtl = 0xFF44;
constexpr uint16_t kDma = 0xFFC0, kDmaCount = kDma + 8, kDmaCtl = kDma + 0xA, kDmaIntCtl = 0xFF34;
constexpr uint8_t kSerialType = 0x14, kDmaType = 0x0A;
constexpr uint16_t kOpenIntCtl = 0x11;
constexpr int kRtsPin = 20, kCtsPin = 21;
constexpr uint8_t kXoff = 0x13, kXon = 0x11;

// State of one opening.
int16_t port_open = 0;
int16_t in_size = 0, out_size = 0;
uint16_t saved_ctl = 0, saved_baud = 0, saved_int_ctl = 0;
isr_t saved_vector = nullptr;
uint32_t dma_linear = 0;
int16_t dma_size = 0, dma_quarter = 0;

IntVector* vectors() {
  IntVect = static_cast<IntVector*>(MK_FP(0, 0));
  return IntVect;
}

void change_ctl(uint16_t set, uint16_t clear) {
  cpu_flags_t f = save_flags_disable();
  outpw(kCtl, uint16_t((inpw(kCtl) | set) & ~clear));
  restore_flags(f);
}

void tx_on() {
  if (port_open) change_ctl(kScTxOn, 0);
}
void tx_off() { change_ctl(0, kScTxInt); }

int16_t next_idx(int16_t i, int16_t size) { return int16_t(i + 1 >= size ? 0 : i + 1); }

int ring_free(int16_t reader, int16_t writer, int16_t size) {
  if (size <= 0) return 0;
  int free = reader - writer - 1;
  return free < 0 ? free + size : free;
}

bool out_empty() { return OutBeginIdx_1 == OutEndIdx_1; }

DmaReader reader() { return {InKR52Buf_1, dma_size, kDmaCount, &DmaReadIdx_1, &DmaWrapCount_1, ComData7_1}; }

void SendTxByte_1(uint8_t b) {
  b = ProcTxByte(b, _Stop2_1, ComData7_1);
  if (_SetB8_1) outpw(kCtl, ProcTxControl(inpw(kCtl), b, _SetB8_1));
  outpw(kTx, b);
}

void InitRtsCtsPins_1() {
  bRtsCtsPinsSet_1 = 1;
  SetPioDir(kRtsPin, 0);
  SetPioDir(kCtsPin, 3);
}

// A transmitter stopped by software CTS gating starts again as soon as a
// main-loop call sees CTS back.
void restart_if_cts_back() {
  if (port_open && !bTxEnabled_1 && (fCtsControlMode_1 & 1)) CheckCtsStatus_1();
}

// Milliseconds without progress after which a wait for the transmitter gives
// up: the time-out plus two characters at the current rate.
uint32_t stall_limit_ms() {
  uint32_t div = inpw(kBaud);
  return ComTimeout_1 + 2 * (11000u * div / (__BaudDiv__ ? __BaudDiv__ : 1) + 1);
}

// Serve the transmit side of the serial interrupt.
void serve_tx(uint16_t st) {
  if (bUseXonXoff_1) {
    bool due = NeedXoff_1 || (SendXoff_1 && GetInputBufFreeSize_1() > SizeToXon_1);
    if (due) {
      if (!(st & kScThre)) return;
      if (NeedXoff_1) {
        SendTxByte_1(kXoff);
        SendXoff_1 = 1;
        NeedXoff_1 = 0;
      } else {
        SendTxByte_1(kXon);
        SendXoff_1 = 0;
      }
      if (ReceiveXoff_1 || out_empty()) tx_off();
      return;
    }
    if (ReceiveXoff_1) {
      tx_off();
      return;
    }
  }
  if (out_empty()) {
    tx_off();
  } else if ((fCtsControlMode_1 & 1) && !(st & kScCts)) {
    bTxEnabled_1 = 0;
    tx_off();
  } else if (st & kScThre) {
    SendTxByte_1(OutKR52Buf_1[OutBeginIdx_1]);
    OutBeginIdx_1 = next_idx(OutBeginIdx_1, out_size);
    if (out_empty()) tx_off();
  }
}

void take_received(uint8_t b) {
  if (ComData7_1) b &= 0x7F;
  ++Rcnt_1;
  if (bUseXonXoff_1 && b == kXoff) {
    ReceiveXoff_1 = 1;
    tx_off();
  } else if (bUseXonXoff_1 && b == kXon) {
    ReceiveXoff_1 = 0;
    if (!out_empty()) tx_on();
  } else {
    DoInputData_1(b);
  }
}

bool put_out(uint8_t b) {
  cpu_flags_t f = save_flags_disable();
  int16_t next = next_idx(OutEndIdx_1, out_size);
  bool room = OutKR52Buf_1 && next != OutBeginIdx_1;
  if (room) {
    OutKR52Buf_1[OutEndIdx_1] = b;
    OutEndIdx_1 = next;
    tx_on();
  }
  restore_flags(f);
  return room;
}

void free_rings() {
  farfree(InKR52Buf_1);
  farfree(OutKR52Buf_1);
  InKR52Buf_1 = OutKR52Buf_1 = nullptr;
}

bool allocate_rings() {
  free_rings();
  in_size = InBufSize_1;
  out_size = OutBufSize_1;
  if (in_size) InKR52Buf_1 = static_cast<uint8_t*>(farmalloc(uint32_t(in_size)));
  if (out_size) OutKR52Buf_1 = static_cast<uint8_t*>(farmalloc(uint32_t(out_size)));
  if ((in_size && !InKR52Buf_1) || (out_size && !OutKR52Buf_1)) {
    free_rings();
    in_size = out_size = 0;
    return false;
  }
  return true;
}

// A failed opening leaves the channel as it found it.
int fail_open(int code) {
  err_1 = uint8_t(code);
  outpw(kCtl, saved_ctl);
  outpw(kBaud, saved_baud);
  return code;
}

void SetDmaMode_1() {
  outpw(kCtl, uint16_t((inpw(kCtl) & ~(kScDmaField | kScFlow)) | 0x8000));
  SetPioDir(kRtsPin, 0);
  SetPioDir(kCtsPin, 3);
}

void StartDma_1() { ProcStartDma(kDma, kRx, dma_linear, uint16_t(dma_size)); }
void RestartDma_1() { ProcRestartDma(kDma, dma_linear, uint16_t(dma_size)); }

int read_ring_byte() {
  for (int tries = 0; tries < kReadTries; ++tries) {
    cpu_flags_t f = save_flags_disable();
    if (InBeginIdx_1 != InEndIdx_1) {
      uint8_t b = InKR52Buf_1[InBeginIdx_1];
      InBeginIdx_1 = next_idx(InBeginIdx_1, in_size);
      err_1 = 0;
      restore_flags(f);
      if (bUseXonXoff_1 && SendXoff_1) CheckXonXoff_1();
      return b;
    }
    restore_flags(f);
  }
  return kComNoData;
}

}  // namespace

// --- open and close -----------------------------------------------------------

int InstallCom_1(uint32_t baud, int data, int parity, int stop) {
  if (port_open) RestoreCom_1();
  err_1 = 0;
  saved_ctl = inpw(kCtl);
  saved_baud = inpw(kBaud);
  saved_int_ctl = inpw(kIntCtl);
  outpw(kCtl, kScOpenControl);
  int r = SetDataFormat_1(data, parity, stop);
  if (r == kComOk) r = SetBaudrate_1(baud);
  if (r != kComOk) return fail_open(r);
  disable();
  inpw(kRx);
  outpw(kSts, 0);
  TriggerLevel[0] = 1;
  if (!allocate_rings()) {
    fail_open(kComNoMemory);
    enable();
    return kComNoMemory;
  }
  InEndIdx_1 = InBeginIdx_1 = OutEndIdx_1 = OutBeginIdx_1 = 0;
  ReceiveXoff_1 = NeedXoff_1 = SendXoff_1 = 0;
  saved_vector = vectors()[kSerialType];
  vectors()[kSerialType] = Serial_Isr_1;
  UseDMA_1 = 0;
  outpw(kIntCtl, kOpenIntCtl);
  port_open = 1;
  enable();
  bTxEnabled_1 = 1;
  CurCTS_1 = (inpw(kSts) & kScCts) ? 1 : 0;
  SetRtsControlMode_1(0);
  SetCtsControlMode_1(0);
  SetRtsActive_1();
  return kComOk;
}

int InstallCom_DMA_1(uint32_t baud, int data, int parity, int stop) {
  int r = InstallCom_1(baud, data, parity, stop);
  if (r != kComOk || !InKR52Buf_1) return r;  // no input storage: interrupt receive
  disable();
  OldVectA = vectors()[kDmaType];
  vectors()[kDmaType] = DmaIsr_1;
  outpw(kDmaIntCtl, 0);
  SetDmaMode_1();
  dma_linear = linear_address(InKR52Buf_1);
  dma_size = in_size;
  dma_quarter = int16_t(in_size / 4);
  DmaWrapCount_1 = 0;
  DmaReadIdx_1 = 0;
  UseDMA_1 = 1;
  StartDma_1();
  enable();
  return kComOk;
}

int RestoreCom_1() {
  if (!port_open) return kComOk;
  disable();
  free_rings();
  vectors()[kSerialType] = saved_vector;
  if (UseDMA_1) {
    UseDMA_1 = 0;
    outpw(kDmaCtl, 0x0004);  // stop the channel: the storage is gone
    vectors()[kDmaType] = OldVectA;
    outpw(kDmaIntCtl, 0x0F);
  }
  outpw(kCtl, saved_ctl);
  outpw(kBaud, saved_baud);
  inpw(kRx);
  outpw(kSts, 0);
  outpw(kIntCtl, saved_int_ctl);
  port_open = 0;
  in_size = out_size = 0;
  InEndIdx_1 = InBeginIdx_1 = OutEndIdx_1 = OutBeginIdx_1 = 0;
  enable();
  return kComOk;
}

void SetComPortBufferSize_1(int in, int out) {
  InBufSize_1 = int16_t(in < 0 ? 0 : in > 0x7FFF ? 0x7FFF : in);
  OutBufSize_1 = int16_t(out < 0 ? 0 : out > 0x7FFF ? 0x7FFF : out);
  SizeToXoff_1 = int16_t(InBufSize_1 / 4);
  SizeToXon_1 = int16_t(InBufSize_1 / 2);
}

void SetComTimeout_1(unsigned ms) { ComTimeout_1 = uint16_t(ms); }
void SetXonXoffControlMode_1(int on) { bUseXonXoff_1 = uint8_t(on); }
void InstallComInputData_1(ComInputHook hook) { DoInputData_1 = hook ? hook : PutInBuf_1; }

// --- line ----------------------------------------------------------------------

int SetBaudrate_1(uint32_t baud) {
  uint16_t div;
  int r = ProcBaudDivisor(baud, &div);
  if (r != kComOk) return r;
  cpu_flags_t f = save_flags_disable();
  outpw(kBaud, div);
  restore_flags(f);
  return kComOk;
}

int SetDataFormat_1(int data, int parity, int stop) {
  ProcFormat fmt;
  int r = ProcChooseFormat(data, parity, stop, &fmt);
  if (r != kComOk) return r;
  cpu_flags_t f = save_flags_disable();
  outpw(kCtl, uint16_t((inpw(kCtl) & ~kScFormatBits) | fmt.low_bits));
  _Stop2_1 = fmt.stop2;
  _SetB8_1 = fmt.setb8;
  ComData7_1 = fmt.data7;
  restore_flags(f);
  return kComOk;
}

void SetBreakMode_1(int on) {
  if (on) {
    uint32_t start = GetTimeTicks();
    while (!(inpw(kSts) & kScTemt) && GetTimeTicks() - start < stall_limit_ms()) {
    }
    change_ctl(kScSendBreak, 0);
  } else {
    change_ctl(0, kScSendBreak);
  }
}

void SendBreak_1(int ms) {
  SetBreakMode_1(1);
  DelayMs(unsigned(ms < 0 ? 0 : ms));
  SetBreakMode_1(0);
}

int IsDetectBreak_1() {
  if (!bGetBreak_1) return 0;
  bGetBreak_1 = 0;
  return 1;
}

// --- receive --------------------------------------------------------------------

int PutInBuf_1(int byte) {
  int16_t next = next_idx(InEndIdx_1, in_size);
  if (!InKR52Buf_1 || next == InBeginIdx_1) {
    err_1 = 1;
    ++lLostDataNo_1;
    return kComOverflow;
  }
  InKR52Buf_1[InEndIdx_1] = uint8_t(byte);
  InEndIdx_1 = next;
  if (bUseXonXoff_1 && GetInputBufFreeSize_1() < SizeToXoff_1 && !SendXoff_1 && !NeedXoff_1) {
    NeedXoff_1 = 1;
    tx_on();
  }
  return kComOk;
}

int GetInputBufFreeSize_1() { return ring_free(InBeginIdx_1, InEndIdx_1, in_size); }

void CheckXonXoff_1() {
  cpu_flags_t f = save_flags_disable();
  if (SendXoff_1 && GetInputBufFreeSize_1() > SizeToXon_1) tx_on();
  restore_flags(f);
}

int IsCom_1() {
  if (!port_open) return 0;
  if (UseDMA_1) return IsCom_DMA_1();
  restart_if_cts_back();
  if (err_1) return kComOverflow;
  return InBeginIdx_1 != InEndIdx_1 ? 1 : 0;
}

int ReadCom_1() {
  if (UseDMA_1) return ReadCom_DMA_1();
  restart_if_cts_back();
  if (!InKR52Buf_1) return kComNoData;
  return read_ring_byte();
}

int ClearCom_1() {
  if (UseDMA_1) return ClearCom_DMA_1();
  cpu_flags_t f = save_flags_disable();
  err_1 = 0;
  InEndIdx_1 = InBeginIdx_1 = 0;
  restore_flags(f);
  // The peer held off by our XOFF hears XON now that the ring is empty.
  if (bUseXonXoff_1 && SendXoff_1) CheckXonXoff_1();
  return kComOk;
}

int ReadComn_DMA_1(char* buf, int max) {
  if (!buf || max <= 0) return 0;
  restart_if_cts_back();
  if (!UseDMA_1) {  // interrupt receive: what the ring holds
    int n = 0;
    while (n < max && InKR52Buf_1 && InBeginIdx_1 != InEndIdx_1) buf[n++] = char(read_ring_byte());
    return n;
  }
  return DmaReadStretch(reader(), reinterpret_cast<uint8_t*>(buf), max);
}

int DataSizeInCom_DMA_1() {
  restart_if_cts_back();
  return UseDMA_1 ? DmaDataSize(reader()) : 0;
}

int ReadCom_DMA_1() { return UseDMA_1 ? DmaReadByte(reader()) : kComNoData; }

int IsCom_DMA_1() { return DataSizeInCom_DMA_1() != 0 ? 1 : 0; }

int ClearCom_DMA_1() {
  if (UseDMA_1) {
    cpu_flags_t f = save_flags_disable();
    RestartDma_1();
    DmaReadIdx_1 = 0;
    DmaWrapCount_1 = 0;
    restore_flags(f);
  }
  err_1 = 0;
  return kComOk;
}

// --- transmit -------------------------------------------------------------------

int ToCom_1(int byte) {
  if (!OutKR52Buf_1) return kComTimeout;
  if (put_out(uint8_t(byte))) return kComOk;
  uint32_t start = GetTimeTicks();
  while (GetTimeTicks() - start < ComTimeout_1) {
    restart_if_cts_back();
    if (put_out(uint8_t(byte))) return kComOk;
  }
  return kComTimeout;
}

int ToComBufn_1(const char* data, int count) {
  if (!data || count <= 0 || !OutKR52Buf_1) return 0;
  cpu_flags_t f = save_flags_disable();
  int n = ring_free(OutBeginIdx_1, OutEndIdx_1, out_size);
  if (n > count) n = count;
  int first = out_size - OutEndIdx_1;
  if (first > n) first = n;
  std::memcpy(OutKR52Buf_1 + OutEndIdx_1, data, size_t(first));
  std::memcpy(OutKR52Buf_1, data + first, size_t(n - first));
  OutEndIdx_1 = int16_t((OutEndIdx_1 + n) % out_size);
  restore_flags(f);
  if (n > 0 && !(bUseXonXoff_1 && ReceiveXoff_1)) tx_on();
  int queued = n;
  while (queued < count && ToCom_1(static_cast<uint8_t>(data[queued])) == kComOk) ++queued;
  return queued;
}

void ClearTxBuffer_1() {
  cpu_flags_t f = save_flags_disable();
  if (!out_empty()) {
    OutBeginIdx_1 = OutEndIdx_1 = 0;
    tx_off();
  }
  restore_flags(f);
}

int GetTxBufferFreeSize_1() {
  restart_if_cts_back();
  cpu_flags_t f = save_flags_disable();
  int free = OutKR52Buf_1 ? ring_free(OutBeginIdx_1, OutEndIdx_1, out_size) : 0;
  restore_flags(f);
  return free;
}

int IsComOutBufEmpty_1() {
  restart_if_cts_back();
  return out_empty() ? 1 : 0;
}

int IsTxBufEmpty_1() { return inpw(kSts) & kScTemt; }

// Waits for the ring to drain; a ring that makes no progress (held by CTS,
// XOFF or a host that takes nothing) gives -5 after the stall limit.
int WaitTransmitOver_1() {
  int16_t last = OutBeginIdx_1;
  uint32_t since = GetTimeTicks();
  while (!IsComOutBufEmpty_1()) {
    uint32_t now = GetTimeTicks();
    if (OutBeginIdx_1 != last) {
      last = OutBeginIdx_1;
      since = now;
    } else if (now - since > stall_limit_ms()) {
      return kComTimeout;
    }
  }
  for (int i = 0; i < kWaitTxPolls; ++i)
    if (IsTxBufEmpty_1()) return kComOk;
  return kComTimeout;
}

// --- flow control and modem lines ---------------------------------------------

static void hardware_handshake(bool on) {
  if (on) {
    SetPioDir(kCtsPin, 3);
    SetPioDir(kRtsPin, 3);
    change_ctl(kScFlow, 0);
  } else {
    change_ctl(0, kScFlow);
    SetPioDir(kRtsPin, 0);
    SetPioDir(kCtsPin, 3);
  }
}

void SetCtsControlMode_1(int mode) {
  if (mode < 0 || mode > 3) return;
  if (mode >= 2) {
    fCtsControlMode_1 = fRtsControlMode_1 = 2;
    hardware_handshake(true);
    return;
  }
  hardware_handshake(false);
  if (fRtsControlMode_1 == 2) fRtsControlMode_1 = int16_t(mode);
  fCtsControlMode_1 = int16_t(mode);
}

void SetRtsControlMode_1(int mode) {
  if (mode < 0 || mode > 3) return;
  if (mode >= 2) {
    fCtsControlMode_1 = fRtsControlMode_1 = 2;
    hardware_handshake(true);
    return;
  }
  hardware_handshake(false);
  if (fCtsControlMode_1 == 2) fCtsControlMode_1 = int16_t(mode);
  fRtsControlMode_1 = int16_t(mode);
}

int GetCtsControlMode_1() { return fCtsControlMode_1; }
int GetRtsControlMode_1() { return fRtsControlMode_1; }

void SetRtsActive_1() {
  if (!bRtsCtsPinsSet_1) InitRtsCtsPins_1();
  if (fRtsControlMode_1 > 1) return;
  SetPio(kRtsPin, 0);
  CurRTS_1 = 1;
}

void SetRtsInactive_1() {
  if (!bRtsCtsPinsSet_1) InitRtsCtsPins_1();
  if (fRtsControlMode_1 > 1) return;
  SetPio(kRtsPin, 1);
  CurRTS_1 = 0;
}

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
      cpu_flags_t f = save_flags_disable();
      uint16_t set = out_empty() ? kScThre : kScTxOn;
      if (port_open) outpw(kCtl, uint16_t(inpw(kCtl) | set));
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
  if (st & kScRdr) {
    uint8_t b = uint8_t(inpw(kRx));
    if (!(st & kScBreakSeen)) take_received(b);
  } else if (port_open) {
    serve_tx(st);
  } else {
    tx_off();
  }
  outpw(kEoiPort, kSerialType);
}

// Counts a lap only when the channel really stopped at terminal count (a
// clear may have re-armed it while the request was pending).
void DmaIsr_1() {
  if (!(inpw(kDmaCtl) & 0x0002) && inpw(kDmaCount) == 0) {
    RestartDma_1();
    ++DmaWrapCount_1;
  }
  outpw(kEoiPort, kDmaType);
}
