/*
 * Runs a serial port on another of the processor's channels as an RS-485 line, where sending and
 * receiving take turns. The Proc calls do the channel work through the com2 descriptor, whose
 * hooks add the direction control. Output first turns the line to transmit, Serial_Isr_2 then
 * empties the ring, and a later main-loop call turns the line back through return_to_receive. With
 * the line chip in use (bUseQR58_2) the direction pin is left alone, and the chip is told the baud
 * rate and frame length instead.
 */
#include "serial/com2.h"

#include "board/lib.h"
#include "board/pio.h"
#include "serial/com.h"
#include "serial/proc_channel.h"

uint8_t* InKR52Buf_2 = nullptr;
uint8_t* OutKR52Buf_2 = nullptr;
int16_t InBufSize_2 = 1024, OutBufSize_2 = 1024;
int16_t InEndIdx_2 = 0, InBeginIdx_2 = 0, OutEndIdx_2 = 0, OutBeginIdx_2 = 0;
uint8_t err_2 = 0;
// LossCnt_2_2 goes up with each interrupt that reports a break, not with lost bytes.
uint32_t Rcnt_2 = 0, LossCnt_2_2 = 0;
int16_t bGetBreak_2 = 0;
int16_t _Stop2_2 = 0, _SetB8_2 = 0, ComData7_2 = 0;
uint16_t ComTimeout_2 = 10;
ComInputHook DoInputData_2 = PutInBuf_2;
int16_t UseDMA_2 = 0, DmaReadIdx_2 = 0, DmaWrapCount_2 = 0;
isr_t OldVectB = nullptr;
// Last value written to the line chip: baud code in bits 0 to 2, frame code from bit 3 up. 0x0F is
// baud code 7 with frame code 1, an 11-bit frame. Each setter replaces its own part and keeps the
// other.
uint8_t CurQR58_2 = 0x0F;
// 1 while PIO31 is set to transmit; set_direction keeps it in step with the pin.
int16_t Rs485Tx = 0;

namespace {

constexpr uint16_t kCtl = 0xFF10, kSts = kCtl + kScStatus, kRx = kCtl + kScRx;
constexpr uint16_t kQr58Port = 0x103;
constexpr int kDirectionPin = 31;
constexpr uint16_t kDirectionPort = 0xFF7A, kDirectionBit = 0x8000;  // PIO31's data bit

int16_t breaking = 0;

// Without the line chip the driver turns the line itself: to transmit before
// output is queued, back to receive once the ring and the transmitter are
// empty (seen by the main loop's next serial call).
void direction_for_output() {
  if (!bUseQR58_2 && !Rs485Tx) SetRs485ToTxMode_2();
}

void return_to_receive();

// Without the line chip PIO31 is the direction pin: an output, low (receive).
void start_in_receive() {
  // The data bit goes low before the pin becomes an output, so that opening the port does not
  // drive the line for a moment.
  SetRs485ToRxMode_2();
  if (!bUseQR58_2) SetPioDir(kDirectionPin, 0);
}

void SetDmaMode_2() { outpw(kCtl, uint16_t((inpw(kCtl) & ~kScDmaField) | 0xA000)); }

void line_chip_format(int frame_bits) {
  if (bUseQR58_2) CurQR58_2 = SetQR58_Data(kQr58Port, frame_bits, CurQR58_2);
}

void line_chip_baud(uint32_t baud) {
  if (bUseQR58_2) CurQR58_2 = SetQR58_Baud(kQr58Port, baud / 100, CurQR58_2);
}

// A break is sent in transmit direction.
void break_direction(int on) {
  // During a break the output ring is empty, so without this flag return_to_receive would turn the
  // line round in the middle of it.
  breaking = int16_t(on);
  if (on)
    SetRs485ToTxMode_2();
  else
    SetRs485ToRxMode_2();
}

ProcChannel com2 = {
    .ctl = kCtl,
    .int_ctl = 0xFF42,
    .dma = 0xFFD0,
    .dma_int_ctl = 0xFF36,
    .open_int_ctl = 0x13,
    .serial_type = 0x11,
    .dma_type = 0x0B,
    .trigger_index = 1,
    .serial_isr = Serial_Isr_2,
    .dma_isr = DmaIsr_2,
    .in_buf = &InKR52Buf_2,
    .out_buf = &OutKR52Buf_2,
    .in_buf_size = &InBufSize_2,
    .out_buf_size = &OutBufSize_2,
    .in_end = &InEndIdx_2,
    .in_begin = &InBeginIdx_2,
    .out_end = &OutEndIdx_2,
    .out_begin = &OutBeginIdx_2,
    .err = &err_2,
    .got_break = &bGetBreak_2,
    .stop2 = &_Stop2_2,
    .setb8 = &_SetB8_2,
    .data7 = &ComData7_2,
    .timeout = &ComTimeout_2,
    .use_dma = &UseDMA_2,
    .dma_read_idx = &DmaReadIdx_2,
    .dma_wraps = &DmaWrapCount_2,
    .old_dma_vector = &OldVectB,
    .main_loop_call = return_to_receive,
    .on_open = start_in_receive,
    .set_dma_mode = SetDmaMode_2,
    .before_output = direction_for_output,
    .tx_held = nullptr,
    .after_read = nullptr,
    .format_set = line_chip_format,
    .baud_set = line_chip_baud,
    .break_set = break_direction,
};

void return_to_receive() {
  if (bUseQR58_2 || !Rs485Tx || breaking || !ProcOutEmpty(com2)) return;
  // The transmitter must be wholly empty, not just ready for another byte, or the last byte would
  // be cut off on the line.
  if (inpw(kSts) & kScTemt) SetRs485ToRxMode_2();
}

// Rates in hundreds of baud, rising; the index is the chip's baud code.
constexpr uint16_t kQr58Bauds[7] = {12, 24, 48, 96, 192, 384, 576};

}  // namespace

// --- line chip ------------------------------------------------------------------

uint8_t SetQR58_Baud(uint16_t port, uint32_t baud_hundreds, uint8_t current) {
  uint8_t code = 7;
  // Takes the first rate that is not below the wanted one: 96 gives code 3, 144 gives 4 (19200),
  // and 1152 is above the whole table and keeps code 7.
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
  // Frames of 10 to 13 bits give codes 0 to 3; shorter and longer ones take the nearest end. An
  // 11-bit frame with baud code 3 makes the value 0x0B.
  int code = frame_bits - 10;
  code = code < 0 ? 0 : code > 3 ? 3 : code;
  uint8_t v = uint8_t((current & 0x07) | (code << 3));
  outp(port, v);
  return v;
}

void SetQR58_Again() { outp(kQr58Port, CurQR58_2); }

// --- open and close -----------------------------------------------------------

int InstallCom_2(uint32_t baud, int data, int parity, int stop) {
  if (com2.open) RestoreCom_2();
  return ProcInstall(com2, baud, data, parity, stop);
}

int InstallCom_DMA_2(uint32_t baud, int data, int parity, int stop) {
  int r = InstallCom_2(baud, data, parity, stop);
  if (r != kComOk || !InKR52Buf_2) return r;  // no input storage: interrupt receive
  ProcStartDmaReceive(com2);
  return kComOk;
}

int RestoreCom_2() {
  if (!com2.open) return kComOk;
  // A break still marked as running would keep the next session from returning to receive. The
  // line is turned only after the channel has been shut down.
  breaking = 0;
  ProcRestore(com2);
  SetRs485ToRxMode_2();
  return kComOk;
}

void SetComPortBufferSize_2(int in, int out) { ProcSetBufferSize(com2, in, out); }
void SetComTimeout_2(unsigned ms) { ComTimeout_2 = uint16_t(ms); }
// The hook is called from the serial interrupt with each received byte; null restores PutInBuf_2.
void InstallComInputData_2(ComInputHook hook) { DoInputData_2 = hook ? hook : PutInBuf_2; }

// --- line ----------------------------------------------------------------------

int SetBaudrate_2(uint32_t baud) { return ProcSetBaudrate(com2, baud); }
int SetDataFormat_2(int data, int parity, int stop) { return ProcSetDataFormat(com2, data, parity, stop); }
void SetBreakMode_2(int on) { ProcSetBreakMode(com2, on); }
void SendBreak_2(int ms) { ProcSendBreak(com2, ms); }
int IsDetectBreak_2() { return ProcIsDetectBreak(com2); }

// --- RS-485 direction ---------------------------------------------------------

static void set_direction(int transmit) {
  if (bUseQR58_2) return;
  // The port register holds other pins too, so a change made by an interrupt between the read and
  // the write would be lost.
  cpu_flags_t f = save_flags_disable();
  uint16_t v = inpw(kDirectionPort);
  outpw(kDirectionPort, transmit ? uint16_t(v | kDirectionBit) : uint16_t(v & ~kDirectionBit));
  Rs485Tx = int16_t(transmit);
  restore_flags(f);
}

void SetRs485ToTxMode_2() { set_direction(1); }
void SetRs485ToRxMode_2() { set_direction(0); }

// --- receive --------------------------------------------------------------------

int PutInBuf_2(int byte) { return ProcPutIn(com2, byte); }
int GetInputBufFreeSize_2() { return ProcInFree(com2); }
int IsCom_2() { return ProcIsCom(com2); }
int ReadCom_2() { return ProcReadCom(com2); }
int ClearCom_2() { return ProcClearCom(com2); }
int ReadComn_DMA_2(char* buf, int max) { return ProcReadComn(com2, buf, max); }
int DataSizeInCom_DMA_2() { return ProcDmaDataSize(com2); }
int ReadCom_DMA_2() { return ProcReadComDma(com2); }
int IsCom_DMA_2() { return DataSizeInCom_DMA_2() != 0 ? 1 : 0; }
int ClearCom_DMA_2() { return ProcClearComDma(com2); }

// --- transmit -------------------------------------------------------------------

int ToCom_2(int byte) { return ProcToCom(com2, byte); }
int ToComBufn_2(const char* data, int count) { return ProcToComBufn(com2, data, count); }
void ClearTxBuffer_2() { ProcClearTxBuffer(com2); }
int GetTxBufferFreeSize_2() { return ProcTxFree(com2); }
int IsComOutBufEmpty_2() { return ProcIsOutEmpty(com2); }
int IsTxBufEmpty_2() { return ProcIsTxEmpty(com2); }
int WaitTransmitOver_2() { return ProcWaitTransmitOver(com2); }

// --- interrupts ------------------------------------------------------------------

void Serial_Isr_2() {
  uint16_t st = inpw(kSts);
  // Receive, errors and transmit are all served from one status reading. The byte of a break is
  // read to empty the register but not passed on.
  if (st & kScRdr) {
    uint8_t b = uint8_t(inpw(kRx));
    if (!(st & kScBreakSeen)) {
      ++Rcnt_2;
      DoInputData_2(ProcReceived(com2, b));
    }
  }
  if (st & kScErrorBits) {
    if (st & kScBreakSeen) {
      ++LossCnt_2_2;
      bGetBreak_2 = 1;
    }
    outpw(kSts, st & kScClearErrors);
  }
  if (!com2.open) {
    ProcTxOff(com2);
  } else if (st & kScThre) {
    // With the ring empty only the transmit interrupt is switched off. The direction stays, as the
    // last byte may still be on its way out; the main loop turns it later.
    if (!ProcOutEmpty(com2))
      ProcSendNext(com2);
    else
      ProcTxOff(com2);
    SetQR58_Again();
  }
  // Tells the interrupt controller that this source is served; without it no further serial
  // interrupt would come.
  outpw(kEoiPort, com2.serial_type);
}

void DmaIsr_2() { ProcDmaIsr(com2); }
