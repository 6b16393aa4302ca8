// What the drivers of the processor's two serial channels (COM1, COM2) do
// alike: opening and closing, the line settings, break, the receive and
// transmit rings, DMA receive and the waits. Each driver describes its channel
// in a ProcChannel (registers, its named state, the hooks where the two
// differ) and keeps its own interrupt handlers and extras.
#pragma once

#include <cstdint>

#include "platform/cpu.h"
#include "serial/proc_serial.h"

struct ProcChannel {
  // Registers and interrupt types.
  uint16_t ctl, int_ctl, dma, dma_int_ctl, open_int_ctl;
  uint8_t serial_type, dma_type;
  int trigger_index;  // its entry of TriggerLevel
  isr_t serial_isr, dma_isr;
  // The driver's named state.
  uint8_t** in_buf;
  uint8_t** out_buf;
  int16_t *in_buf_size, *out_buf_size;  // the ring sizes of the next opening
  int16_t *in_end, *in_begin, *out_end, *out_begin;
  uint8_t* err;
  int16_t* got_break;
  int16_t *stop2, *setb8, *data7;
  uint16_t* timeout;
  int16_t *use_dma, *dma_read_idx, *dma_wraps;
  isr_t* old_dma_vector;
  // Hooks (null: nothing). main_loop_call runs at the start of every call the
  // main loop makes to read, write or wait; on_open with interrupts masked
  // before the channel's interrupt is enabled; set_dma_mode puts the control
  // register in DMA receive; before_output inside the lock before bytes are
  // queued; tx_held says whether queued output waits for the peer;
  // after_read after bytes left the ring; format_set inside the lock of a
  // format change with the frame's bits; baud_set after a rate change;
  // break_set with 1 before a break starts and 0 after it ended.
  void (*main_loop_call)();
  void (*on_open)();
  void (*set_dma_mode)();
  void (*before_output)();
  bool (*tx_held)();
  void (*after_read)();
  void (*format_set)(int frame_bits);
  void (*baud_set)(uint32_t baud);
  void (*break_set)(int on);
  // One opening.
  int16_t open = 0, in_size = 0, out_size = 0;
  uint16_t saved_ctl = 0, saved_baud = 0, saved_int_ctl = 0;
  isr_t saved_vector = nullptr;
  uint32_t dma_linear = 0;
  int16_t dma_size = 0;
};

int16_t ProcNextIdx(int16_t i, int16_t size);
int ProcRingFree(int16_t reader, int16_t writer, int16_t size);
void ProcChangeCtl(const ProcChannel& c, uint16_t set, uint16_t clear);
void ProcTxOn(const ProcChannel& c);
void ProcTxOff(const ProcChannel& c);
bool ProcOutEmpty(const ProcChannel& c);
// Sends a byte in the channel's format; ProcSendNext the ring's next byte.
void ProcSendByte(const ProcChannel& c, uint8_t b);
void ProcSendNext(const ProcChannel& c);
// The received byte as the port delivers it (7-bit ports drop bit 7).
uint8_t ProcReceived(const ProcChannel& c, uint8_t b);
// Counts a DMA lap when the channel really stopped at terminal count (a clear
// may have re-armed it while the request was pending).
void ProcDmaIsr(ProcChannel& c);

int ProcInstall(ProcChannel& c, uint32_t baud, int data, int parity, int stop);
// After ProcInstall, with input storage: receive by DMA into the input ring.
void ProcStartDmaReceive(ProcChannel& c);
int ProcRestore(ProcChannel& c);
void ProcSetBufferSize(const ProcChannel& c, int in, int out);

int ProcSetBaudrate(const ProcChannel& c, uint32_t baud);
int ProcSetDataFormat(const ProcChannel& c, int data, int parity, int stop);
void ProcSetBreakMode(const ProcChannel& c, int on);
void ProcSendBreak(const ProcChannel& c, int ms);
int ProcIsDetectBreak(const ProcChannel& c);

// 0, or -1 (and the error flag) when the ring is full.
int ProcPutIn(const ProcChannel& c, int byte);
int ProcInFree(const ProcChannel& c);
int ProcIsCom(const ProcChannel& c);
int ProcReadCom(const ProcChannel& c);
int ProcClearCom(const ProcChannel& c);
int ProcReadComn(const ProcChannel& c, char* buf, int max);
int ProcDmaDataSize(const ProcChannel& c);
int ProcReadComDma(const ProcChannel& c);
int ProcClearComDma(const ProcChannel& c);

int ProcToCom(const ProcChannel& c, int byte);
int ProcToComBufn(const ProcChannel& c, const char* data, int count);
void ProcClearTxBuffer(const ProcChannel& c);
int ProcTxFree(const ProcChannel& c);
int ProcIsOutEmpty(const ProcChannel& c);
int ProcIsTxEmpty(const ProcChannel& c);
// Waits for the ring to drain; a ring that makes no progress (held by CTS,
// XOFF or a host that takes nothing) gives -5 after the stall limit.
int ProcWaitTransmitOver(const ProcChannel& c);
