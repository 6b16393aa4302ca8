#include "serial/com2.h"

#include <cstring>

#include "board/lib.h"
#include "board/pio.h"
#include "board/timebase.h"
#include "serial/com.h"
#include "serial/proc_serial.h"

uint8_t* InKR52Buf_2 = nullptr;
uint8_t* OutKR52Buf_2 = nullptr;
int16_t InBufSize_2 = 1024, OutBufSize_2 = 1024;
int16_t InEndIdx_2 = 0, InBeginIdx_2 = 0, OutEndIdx_2 = 0, OutBeginIdx_2 = 0;
uint8_t err_2 = 0;
uint32_t Rcnt_2 = 0, LossCnt_2_2 = 0;
int16_t bGetBreak_2 = 0;
int16_t _Stop2_2 = 0, _SetB8_2 = 0, ComData7_2 = 0;
uint16_t ComTimeout_2 = 10;
ComInputHook DoInputData_2 = PutInBuf_2;
int16_t UseDMA_2 = 0, DmaReadIdx_2 = 0, DmaWrapCount_2 = 0;
isr_t OldVectB = nullptr;
uint8_t CurQR58_2 = 0x0F;
int16_t Rs485Tx = 0;

namespace {

constexpr uint16_t kCtl = 0xFF10, kSts = kCtl + kScStatus, kTx = kCtl + kScTx, kRx = kCtl + kScRx;
constexpr uint16_t kBaud = kCtl + kScBaud, kIntCtl = 0xFF42;
constexpr uint16_t kDma = 0xFFD0, kDmaCount = kDma + 8, kDmaCtl = kDma + 0xA, kDmaIntCtl = 0xFF36;
constexpr uint8_t kSerialType = 0x11, kDmaType = 0x0B;
constexpr uint16_t kOpenIntCtl = 0x13;
constexpr uint16_t kQr58Port = 0x103;
constexpr int kDirectionPin = 31;

int16_t port_open = 0;
int16_t in_size = 0, out_size = 0;
uint16_t saved_ctl = 0, saved_baud = 0, saved_int_ctl = 0;
isr_t saved_vector = nullptr;
uint16_t direction_port = 0xFF7A, direction_bit = 0x8000;
uint32_t dma_linear = 0;
int16_t dma_size = 0;
int16_t breaking = 0;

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

bool out_empty() { return OutBeginIdx_2 == OutEndIdx_2; }

DmaReader reader() { return {InKR52Buf_2, dma_size, kDmaCount, &DmaReadIdx_2, &DmaWrapCount_2, ComData7_2}; }

void SendTxByte_2(uint8_t b) {
  b = ProcTxByte(b, _Stop2_2, ComData7_2);
  if (_SetB8_2) outpw(kCtl, ProcTxControl(inpw(kCtl), b, _SetB8_2));
  outpw(kTx, b);
}

// Without the line chip the driver turns the line itself: to transmit before
// output is queued, back to receive once the ring and the transmitter are
// empty (seen by the main loop's next serial call).
void direction_for_output() {
  if (!bUseQR58_2 && !Rs485Tx) SetRs485ToTxMode_2();
}

void return_to_receive() {
  if (bUseQR58_2 || !Rs485Tx || breaking || !out_empty()) return;
  if (inpw(kSts) & kScTemt) SetRs485ToRxMode_2();
}

// Milliseconds without progress after which a wait for the transmitter gives up.
uint32_t stall_limit_ms() {
  uint32_t div = inpw(kBaud);
  return ComTimeout_2 + 2 * (11000u * div / (__BaudDiv__ ? __BaudDiv__ : 1) + 1);
}

bool put_out(uint8_t b) {
  cpu_flags_t f = save_flags_disable();
  int16_t next = next_idx(OutEndIdx_2, out_size);
  bool room = OutKR52Buf_2 && next != OutBeginIdx_2;
  if (room) {
    direction_for_output();
    OutKR52Buf_2[OutEndIdx_2] = b;
    OutEndIdx_2 = next;
    tx_on();
  }
  restore_flags(f);
  return room;
}

void free_rings() {
  farfree(InKR52Buf_2);
  farfree(OutKR52Buf_2);
  InKR52Buf_2 = OutKR52Buf_2 = nullptr;
}

bool allocate_rings() {
  free_rings();
  in_size = InBufSize_2;
  out_size = OutBufSize_2;
  if (in_size) InKR52Buf_2 = static_cast<uint8_t*>(farmalloc(uint32_t(in_size)));
  if (out_size) OutKR52Buf_2 = static_cast<uint8_t*>(farmalloc(uint32_t(out_size)));
  if ((in_size && !InKR52Buf_2) || (out_size && !OutKR52Buf_2)) {
    free_rings();
    in_size = out_size = 0;
    return false;
  }
  return true;
}

int fail_open(int code) {
  err_2 = uint8_t(code);
  outpw(kCtl, saved_ctl);
  outpw(kBaud, saved_baud);
  return code;
}

void SetDmaMode_2() { outpw(kCtl, uint16_t((inpw(kCtl) & ~kScDmaField) | 0xA000)); }
void StartDma_2() { ProcStartDma(kDma, kRx, dma_linear, uint16_t(dma_size)); }
void RestartDma_2() { ProcRestartDma(kDma, dma_linear, uint16_t(dma_size)); }

int read_ring_byte() {
  for (int tries = 0; tries < kReadTries; ++tries) {
    cpu_flags_t f = save_flags_disable();
    if (InBeginIdx_2 != InEndIdx_2) {
      uint8_t b = InKR52Buf_2[InBeginIdx_2];
      InBeginIdx_2 = next_idx(InBeginIdx_2, in_size);
      err_2 = 0;
      restore_flags(f);
      return b;
    }
    restore_flags(f);
  }
  return kComNoData;
}

constexpr uint16_t kQr58Bauds[7] = {12, 24, 48, 96, 192, 384, 576};

}  // namespace

// --- line chip ------------------------------------------------------------------

uint8_t SetQR58_Baud(uint16_t port, uint32_t baud_hundreds, uint8_t current) {
  uint8_t code = 7;
  for (uint8_t i = 0; i < 7; ++i)
    if (kQr58Bauds[i] >= baud_hundreds) {
      code = i;
      break;
    }
  uint8_t v = uint8_t((current & 0xF8) | code);
  outp(port, v);
  return v;
}

uint8_t SetQR58_Data(uint16_t port, int frame_bits, uint8_t current) {
  int code = frame_bits - 10;
  code = code < 0 ? 0 : code > 3 ? 3 : code;
  uint8_t v = uint8_t((current & 0x07) | (code << 3));
  outp(port, v);
  return v;
}

void SetQR58_Again() { outp(kQr58Port, CurQR58_2); }

// --- open and close -----------------------------------------------------------

int InstallCom_2(uint32_t baud, int data, int parity, int stop) {
  if (port_open) RestoreCom_2();
  err_2 = 0;
  saved_ctl = inpw(kCtl);
  saved_baud = inpw(kBaud);
  saved_int_ctl = inpw(kIntCtl);
  outpw(kCtl, kScOpenControl);
  int r = SetDataFormat_2(data, parity, stop);
  if (r == kComOk) r = SetBaudrate_2(baud);
  if (r != kComOk) return fail_open(r);
  direction_port = 0xFF7A;
  direction_bit = 0x8000;
  disable();
  inpw(kRx);
  outpw(kSts, 0);
  TriggerLevel[1] = 1;
  if (!allocate_rings()) {
    fail_open(kComNoMemory);
    enable();
    return kComNoMemory;
  }
  InEndIdx_2 = InBeginIdx_2 = OutEndIdx_2 = OutBeginIdx_2 = 0;
  saved_vector = vectors()[kSerialType];
  vectors()[kSerialType] = Serial_Isr_2;
  UseDMA_2 = 0;
  SetRs485ToRxMode_2();
  // Without the line chip PIO31 is the direction pin: an output, low (receive).
  if (!bUseQR58_2) SetPioDir(kDirectionPin, 0);
  outpw(kIntCtl, kOpenIntCtl);
  port_open = 1;
  enable();
  return kComOk;
}

int InstallCom_DMA_2(uint32_t baud, int data, int parity, int stop) {
  int r = InstallCom_2(baud, data, parity, stop);
  if (r != kComOk || !InKR52Buf_2) return r;  // no input storage: interrupt receive
  disable();
  OldVectB = vectors()[kDmaType];
  vectors()[kDmaType] = DmaIsr_2;
  outpw(kDmaIntCtl, 0);
  SetDmaMode_2();
  dma_linear = linear_address(InKR52Buf_2);
  dma_size = in_size;
  DmaWrapCount_2 = 0;
  DmaReadIdx_2 = 0;
  UseDMA_2 = 1;
  StartDma_2();
  enable();
  return kComOk;
}

int RestoreCom_2() {
  if (!port_open) return kComOk;
  disable();
  free_rings();
  vectors()[kSerialType] = saved_vector;
  if (UseDMA_2) {
    UseDMA_2 = 0;
    outpw(kDmaCtl, 0x0004);  // stop the channel: the storage is gone
    vectors()[kDmaType] = OldVectB;
    outpw(kDmaIntCtl, 0x0F);
  }
  outpw(kCtl, saved_ctl);
  outpw(kBaud, saved_baud);
  inpw(kRx);
  outpw(kSts, 0);
  outpw(kIntCtl, saved_int_ctl);
  port_open = 0;
  in_size = out_size = 0;
  InEndIdx_2 = InBeginIdx_2 = OutEndIdx_2 = OutBeginIdx_2 = 0;
  breaking = 0;
  enable();
  SetRs485ToRxMode_2();
  return kComOk;
}

void SetComPortBufferSize_2(int in, int out) {
  InBufSize_2 = int16_t(in < 0 ? 0 : in > 0x7FFF ? 0x7FFF : in);
  OutBufSize_2 = int16_t(out < 0 ? 0 : out > 0x7FFF ? 0x7FFF : out);
}

void SetComTimeout_2(unsigned ms) { ComTimeout_2 = uint16_t(ms); }
void InstallComInputData_2(ComInputHook hook) { DoInputData_2 = hook ? hook : PutInBuf_2; }

// --- line ----------------------------------------------------------------------

int SetBaudrate_2(uint32_t baud) {
  uint16_t div;
  int r = ProcBaudDivisor(baud, &div);
  if (r != kComOk) return r;
  cpu_flags_t f = save_flags_disable();
  outpw(kBaud, div);
  restore_flags(f);
  if (bUseQR58_2) CurQR58_2 = SetQR58_Baud(kQr58Port, baud / 100, CurQR58_2);
  return kComOk;
}

int SetDataFormat_2(int data, int parity, int stop) {
  ProcFormat fmt;
  int frame = data + stop + (parity ? 2 : 1);
  int r = ProcChooseFormat(data, parity, stop, &fmt);
  if (r != kComOk) return r;
  cpu_flags_t f = save_flags_disable();
  outpw(kCtl, uint16_t((inpw(kCtl) & ~kScFormatBits) | fmt.low_bits));
  _Stop2_2 = fmt.stop2;
  _SetB8_2 = fmt.setb8;
  ComData7_2 = fmt.data7;
  if (bUseQR58_2) CurQR58_2 = SetQR58_Data(kQr58Port, frame, CurQR58_2);
  restore_flags(f);
  return kComOk;
}

void SetBreakMode_2(int on) {
  if (on) {
    uint32_t start = GetTimeTicks();
    while (!(inpw(kSts) & kScTemt) && GetTimeTicks() - start < stall_limit_ms()) {
    }
    breaking = 1;
    SetRs485ToTxMode_2();
    change_ctl(kScSendBreak, 0);
  } else {
    change_ctl(0, kScSendBreak);
    breaking = 0;
    SetRs485ToRxMode_2();
  }
}

void SendBreak_2(int ms) {
  SetBreakMode_2(1);
  DelayMs(unsigned(ms < 0 ? 0 : ms));
  SetBreakMode_2(0);
}

int IsDetectBreak_2() {
  if (!bGetBreak_2) return 0;
  bGetBreak_2 = 0;
  return 1;
}

// --- RS-485 direction ---------------------------------------------------------

void SetRs485ToTxMode_2() {
  if (bUseQR58_2) return;
  cpu_flags_t f = save_flags_disable();
  outpw(direction_port, uint16_t(inpw(direction_port) | direction_bit));
  Rs485Tx = 1;
  restore_flags(f);
}

void SetRs485ToRxMode_2() {
  if (bUseQR58_2) return;
  cpu_flags_t f = save_flags_disable();
  outpw(direction_port, uint16_t(inpw(direction_port) & ~direction_bit));
  Rs485Tx = 0;
  restore_flags(f);
}

// --- receive --------------------------------------------------------------------

int PutInBuf_2(int byte) {
  int16_t next = next_idx(InEndIdx_2, in_size);
  if (!InKR52Buf_2 || next == InBeginIdx_2) {
    err_2 = 1;
    return kComOverflow;
  }
  InKR52Buf_2[InEndIdx_2] = uint8_t(byte);
  InEndIdx_2 = next;
  return kComOk;
}

int GetInputBufFreeSize_2() { return ring_free(InBeginIdx_2, InEndIdx_2, in_size); }

int IsCom_2() {
  if (!port_open) return 0;
  if (UseDMA_2) return IsCom_DMA_2();
  return_to_receive();
  if (err_2) return kComOverflow;
  return InBeginIdx_2 != InEndIdx_2 ? 1 : 0;
}

int ReadCom_2() {
  if (UseDMA_2) return ReadCom_DMA_2();
  return_to_receive();
  if (!InKR52Buf_2) return kComNoData;
  return read_ring_byte();
}

int ClearCom_2() {
  if (UseDMA_2) return ClearCom_DMA_2();
  cpu_flags_t f = save_flags_disable();
  err_2 = 0;
  InEndIdx_2 = InBeginIdx_2 = 0;
  restore_flags(f);
  return kComOk;
}

int ReadComn_DMA_2(char* buf, int max) {
  if (!buf || max <= 0) return 0;
  return_to_receive();
  if (!UseDMA_2) {  // interrupt receive: what the ring holds
    int n = 0;
    while (n < max && InKR52Buf_2 && InBeginIdx_2 != InEndIdx_2) buf[n++] = char(read_ring_byte());
    return n;
  }
  return DmaReadStretch(reader(), reinterpret_cast<uint8_t*>(buf), max);
}

int DataSizeInCom_DMA_2() {
  return_to_receive();
  return UseDMA_2 ? DmaDataSize(reader()) : 0;
}

int ReadCom_DMA_2() {
  return_to_receive();
  return UseDMA_2 ? DmaReadByte(reader()) : kComNoData;
}

int IsCom_DMA_2() { return DataSizeInCom_DMA_2() != 0 ? 1 : 0; }

int ClearCom_DMA_2() {
  if (UseDMA_2) {
    cpu_flags_t f = save_flags_disable();
    RestartDma_2();
    DmaReadIdx_2 = 0;
    DmaWrapCount_2 = 0;
    restore_flags(f);
  }
  err_2 = 0;
  return kComOk;
}

// --- transmit -------------------------------------------------------------------

int ToCom_2(int byte) {
  if (!OutKR52Buf_2) return kComTimeout;
  if (put_out(uint8_t(byte))) return kComOk;
  uint32_t start = GetTimeTicks();
  while (GetTimeTicks() - start < ComTimeout_2)
    if (put_out(uint8_t(byte))) return kComOk;
  return kComTimeout;
}

int ToComBufn_2(const char* data, int count) {
  if (!data || count <= 0 || !OutKR52Buf_2) return 0;
  cpu_flags_t f = save_flags_disable();
  int n = ring_free(OutBeginIdx_2, OutEndIdx_2, out_size);
  if (n > count) n = count;
  if (n > 0) direction_for_output();
  int first = out_size - OutEndIdx_2;
  if (first > n) first = n;
  std::memcpy(OutKR52Buf_2 + OutEndIdx_2, data, size_t(first));
  std::memcpy(OutKR52Buf_2, data + first, size_t(n - first));
  OutEndIdx_2 = int16_t((OutEndIdx_2 + n) % out_size);
  restore_flags(f);
  if (n > 0) tx_on();
  int queued = n;
  while (queued < count && ToCom_2(static_cast<uint8_t>(data[queued])) == kComOk) ++queued;
  return queued;
}

void ClearTxBuffer_2() {
  cpu_flags_t f = save_flags_disable();
  if (!out_empty()) {
    OutBeginIdx_2 = OutEndIdx_2 = 0;
    tx_off();
  }
  restore_flags(f);
}

int GetTxBufferFreeSize_2() {
  return_to_receive();
  cpu_flags_t f = save_flags_disable();
  int free = OutKR52Buf_2 ? ring_free(OutBeginIdx_2, OutEndIdx_2, out_size) : 0;
  restore_flags(f);
  return free;
}

int IsComOutBufEmpty_2() {
  return_to_receive();
  return out_empty() ? 1 : 0;
}

int IsTxBufEmpty_2() { return inpw(kSts) & kScTemt; }

int WaitTransmitOver_2() {
  int16_t last = OutBeginIdx_2;
  uint32_t since = GetTimeTicks();
  while (!out_empty()) {
    uint32_t now = GetTimeTicks();
    if (OutBeginIdx_2 != last) {
      last = OutBeginIdx_2;
      since = now;
    } else if (now - since > stall_limit_ms()) {
      return kComTimeout;
    }
  }
  for (int i = 0; i < kWaitTxPolls; ++i)
    if (IsTxBufEmpty_2()) {
      return_to_receive();
      return kComOk;
    }
  return kComTimeout;
}

// --- interrupts ------------------------------------------------------------------

void Serial_Isr_2() {
  uint16_t st = inpw(kSts);
  if (st & kScRdr) {
    uint8_t b = uint8_t(inpw(kRx));
    if (!(st & kScBreakSeen)) {
      if (ComData7_2) b &= 0x7F;
      ++Rcnt_2;
      DoInputData_2(b);
    }
  }
  if (st & kScErrorBits) {
    if (st & kScBreakSeen) {
      ++LossCnt_2_2;
      bGetBreak_2 = 1;
    }
    outpw(kSts, st & kScClearErrors);
  }
  if (!port_open) {
    tx_off();
  } else if (st & kScThre) {
    if (!out_empty()) {
      SendTxByte_2(OutKR52Buf_2[OutBeginIdx_2]);
      OutBeginIdx_2 = next_idx(OutBeginIdx_2, out_size);
    } else {
      tx_off();
    }
    SetQR58_Again();
  }
  outpw(kEoiPort, kSerialType);
}

void DmaIsr_2() {
  if (!(inpw(kDmaCtl) & 0x0002) && inpw(kDmaCount) == 0) {
    RestartDma_2();
    ++DmaWrapCount_2;
  }
  outpw(kEoiPort, kDmaType);
}
