/*
 * Moves bytes between a processor serial channel and its callers through an input ring and an
 * output ring. ProcInstall sets the line, allocates the rings and hooks the interrupt;
 * ProcStartDmaReceive may then turn the input ring into DMA storage, and ProcRestore undoes both.
 * Senders queue at out_end and switch the transmitter on, and ProcSendNext takes from out_begin.
 * Input is read at in_begin, or through a DmaReader in DMA mode. Interrupt handlers share this
 * state, so the ring reader and the senders mask interrupts while they move an index.
 */
#include "serial/proc_channel.h"

#include <cstring>

#include "board/lib.h"
#include "board/timebase.h"
#include "serial/com.h"

namespace {

uint16_t sts(const ProcChannel& c) { return uint16_t(c.ctl + kScStatus); }
uint16_t tx(const ProcChannel& c) { return uint16_t(c.ctl + kScTx); }
uint16_t rx(const ProcChannel& c) { return uint16_t(c.ctl + kScRx); }
uint16_t baud(const ProcChannel& c) { return uint16_t(c.ctl + kScBaud); }
uint16_t dma_count(const ProcChannel& c) { return uint16_t(c.dma + 8); }
uint16_t dma_ctl(const ProcChannel& c) { return uint16_t(c.dma + 0xA); }

IntVector* vectors() {
  IntVect = static_cast<IntVector*>(MK_FP(0, 0));
  return IntVect;
}

void main_loop_call(const ProcChannel& c) {
  if (c.main_loop_call) c.main_loop_call();
}

// Built afresh for each call: the storage pointer and the 7-bit flag are copied, while the read
// index and lap count stay pointers to the driver's live state.
DmaReader reader(const ProcChannel& c) {
  return {*c.in_buf, c.dma_size, dma_count(c), c.dma_read_idx, c.dma_wraps, *c.data7};
}

// Milliseconds without progress after which a wait for the transmitter gives
// up: the time-out plus two characters at the current rate.
uint32_t stall_limit_ms(const ProcChannel& c) {
  // The rate is __BaudDiv__ / div, so 11000 * div / __BaudDiv__ is the length of an 11-bit
  // character in milliseconds, and the 1 rounds it up. At 9600 baud that is 1 + 1, which makes the
  // limit the time-out plus 4 ms.
  uint32_t div = inpw(baud(c));
  return *c.timeout + 2 * (11000u * div / (__BaudDiv__ ? __BaudDiv__ : 1) + 1);
}

bool put_out(const ProcChannel& c, uint8_t b) {
  cpu_flags_t f = save_flags_disable();
  int16_t next = ProcNextIdx(*c.out_end, c.out_size);
  // One slot stays unused so that equal indices can only mean empty; a ring of size n holds n - 1
  // bytes.
  bool room = *c.out_buf && next != *c.out_begin;
  if (room) {
    if (c.before_output) c.before_output();
    (*c.out_buf)[*c.out_end] = b;
    *c.out_end = next;
    // Comes after the byte and the index are stored, so a transmit interrupt finds the byte in the
    // ring.
    ProcTxOn(c);
  }
  restore_flags(f);
  return room;
}

void free_rings(const ProcChannel& c) {
  farfree(*c.in_buf);
  farfree(*c.out_buf);
  *c.in_buf = *c.out_buf = nullptr;
}

bool allocate_rings(ProcChannel& c) {
  free_rings(c);
  // The sizes are frozen for this opening. A size of 0 means no ring in that direction and does
  // not count as a failure.
  c.in_size = *c.in_buf_size;
  c.out_size = *c.out_buf_size;
  if (c.in_size) *c.in_buf = static_cast<uint8_t*>(farmalloc(uint32_t(c.in_size)));
  if (c.out_size) *c.out_buf = static_cast<uint8_t*>(farmalloc(uint32_t(c.out_size)));
  if ((c.in_size && !*c.in_buf) || (c.out_size && !*c.out_buf)) {
    free_rings(c);
    c.in_size = c.out_size = 0;
    return false;
  }
  return true;
}

void reset_rings(const ProcChannel& c) { *c.in_end = *c.in_begin = *c.out_end = *c.out_begin = 0; }

// A failed opening leaves the channel as it found it.
int fail_open(const ProcChannel& c, int code) {
  *c.err = uint8_t(code);
  outpw(c.ctl, c.saved_ctl);
  outpw(baud(c), c.saved_baud);
  return code;
}

void start_dma(const ProcChannel& c) { ProcStartDma(c.dma, rx(c), c.dma_linear, uint16_t(c.dma_size)); }
void restart_dma(const ProcChannel& c) { ProcRestartDma(c.dma, c.dma_linear, uint16_t(c.dma_size)); }

int read_ring_byte(const ProcChannel& c) {
  // Polls for a byte, restoring the interrupt flags between tries so that a receive interrupt can
  // deliver one. An empty ring therefore costs the full number of tries before kComNoData.
  for (int tries = 0; tries < kReadTries; ++tries) {
    cpu_flags_t f = save_flags_disable();
    if (*c.in_begin != *c.in_end) {
      uint8_t b = (*c.in_buf)[*c.in_begin];
      *c.in_begin = ProcNextIdx(*c.in_begin, c.in_size);
      *c.err = 0;
      restore_flags(f);
      if (c.after_read) c.after_read();
      return b;
    }
    restore_flags(f);
  }
  return kComNoData;
}

int16_t clamp_size(int size) { return int16_t(size < 0 ? 0 : size > 0x7FFF ? 0x7FFF : size); }

}  // namespace

// --- rings and the transmitter ---------------------------------------------------

int16_t ProcNextIdx(int16_t i, int16_t size) { return int16_t(i + 1 >= size ? 0 : i + 1); }

int ProcRingFree(int16_t reader, int16_t writer, int16_t size) {
  if (size <= 0) return 0;
  // The spare slot is the 1. With size 8, reader 3 and writer 6 the difference is -4, which wraps
  // to 4 free; with both at 0 it is -1, which wraps to 7.
  int free = reader - writer - 1;
  return free < 0 ? free + size : free;
}

void ProcChangeCtl(const ProcChannel& c, uint16_t set, uint16_t clear) {
  cpu_flags_t f = save_flags_disable();
  // A bit given in both masks ends up clear. The lock keeps an interrupt handler from changing the
  // register between the read and the write.
  outpw(c.ctl, uint16_t((inpw(c.ctl) | set) & ~clear));
  restore_flags(f);
}

void ProcTxOn(const ProcChannel& c) {
  if (c.open) ProcChangeCtl(c, kScTxOn, 0);
}

// Clears the transmit interrupt alone; the transmitter enable bit of kScTxOn stays set.
void ProcTxOff(const ProcChannel& c) { ProcChangeCtl(c, 0, kScTxInt); }

bool ProcOutEmpty(const ProcChannel& c) { return *c.out_begin == *c.out_end; }

void ProcSendByte(const ProcChannel& c, uint8_t b) {
  b = ProcTxByte(b, *c.stop2, *c.data7);
  // The parity setting that yields the wanted ninth bit depends on this very byte, so the control
  // register is written before the data.
  if (*c.setb8) outpw(c.ctl, ProcTxControl(inpw(c.ctl), b, *c.setb8));
  outpw(tx(c), b);
}

void ProcSendNext(const ProcChannel& c) {
  ProcSendByte(c, (*c.out_buf)[*c.out_begin]);
  *c.out_begin = ProcNextIdx(*c.out_begin, c.out_size);
}

uint8_t ProcReceived(const ProcChannel& c, uint8_t b) { return *c.data7 ? uint8_t(b & 0x7F) : b; }

void ProcDmaIsr(ProcChannel& c) {
  if (!(inpw(dma_ctl(c)) & 0x0002) && inpw(dma_count(c)) == 0) {
    restart_dma(c);
    ++*c.dma_wraps;
  }
  // The end of interrupt is signalled even when no lap was counted.
  outpw(kEoiPort, c.dma_type);
}

// --- open and close -----------------------------------------------------------

int ProcInstall(ProcChannel& c, uint32_t rate, int data, int parity, int stop) {
  *c.err = 0;
  // Saved before the first write, because fail_open and ProcRestore put these values back.
  c.saved_ctl = inpw(c.ctl);
  c.saved_baud = inpw(baud(c));
  c.saved_int_ctl = inpw(c.int_ctl);
  outpw(c.ctl, kScOpenControl);
  int r = ProcSetDataFormat(c, data, parity, stop);
  if (r == kComOk) r = ProcSetBaudrate(c, rate);
  if (r != kComOk) return fail_open(c, r);
  disable();
  // Drops a byte left in the receiver from before the opening.
  inpw(rx(c));
  outpw(sts(c), 0);
  TriggerLevel[c.trigger_index] = 1;
  // Done before the vector is replaced, so a failure here has only the control and baud registers
  // to put back.
  if (!allocate_rings(c)) {
    fail_open(c, kComNoMemory);
    enable();
    return kComNoMemory;
  }
  reset_rings(c);
  c.saved_vector = vectors()[c.serial_type];
  vectors()[c.serial_type] = c.serial_isr;
  *c.use_dma = 0;
  if (c.on_open) c.on_open();
  outpw(c.int_ctl, c.open_int_ctl);
  // Until this is set ProcTxOn does nothing, so no output starts on a half-opened channel.
  c.open = 1;
  enable();
  return kComOk;
}

void ProcStartDmaReceive(ProcChannel& c) {
  disable();
  *c.old_dma_vector = vectors()[c.dma_type];
  vectors()[c.dma_type] = c.dma_isr;
  outpw(c.dma_int_ctl, 0);
  c.set_dma_mode();
  // The DMA controller takes a linear address, not a segment and offset.
  c.dma_linear = linear_address(*c.in_buf);
  c.dma_size = c.in_size;
  *c.dma_wraps = 0;
  *c.dma_read_idx = 0;
  *c.use_dma = 1;
  // Started last, when the vector, the receive mode and the zeroed counters are in place for the
  // first lap.
  start_dma(c);
  enable();
}

int ProcRestore(ProcChannel& c) {
  disable();
  free_rings(c);
  vectors()[c.serial_type] = c.saved_vector;
  if (*c.use_dma) {
    *c.use_dma = 0;
    outpw(dma_ctl(c), 0x0004);  // stop the channel: the storage is gone
    vectors()[c.dma_type] = *c.old_dma_vector;
    outpw(c.dma_int_ctl, 0x0F);
  }
  outpw(c.ctl, c.saved_ctl);
  outpw(baud(c), c.saved_baud);
  inpw(rx(c));
  outpw(sts(c), 0);
  outpw(c.int_ctl, c.saved_int_ctl);
  c.open = 0;
  // With sizes of 0, ProcRingFree reports no room in a closed channel.
  c.in_size = c.out_size = 0;
  reset_rings(c);
  enable();
  return kComOk;
}

void ProcSetBufferSize(const ProcChannel& c, int in, int out) {
  *c.in_buf_size = clamp_size(in);
  *c.out_buf_size = clamp_size(out);
}

// --- line ----------------------------------------------------------------------

int ProcSetBaudrate(const ProcChannel& c, uint32_t rate) {
  uint16_t div;
  int r = ProcBaudDivisor(rate, &div);
  if (r != kComOk) return r;
  cpu_flags_t f = save_flags_disable();
  outpw(baud(c), div);
  restore_flags(f);
  if (c.baud_set) c.baud_set(rate);
  return kComOk;
}

int ProcSetDataFormat(const ProcChannel& c, int data, int parity, int stop) {
  ProcFormat fmt;
  int r = ProcChooseFormat(data, parity, stop, &fmt);
  if (r != kComOk) return r;
  cpu_flags_t f = save_flags_disable();
  // Only the low five format bits change; the enable and interrupt bits keep their state. The
  // emulation flags follow under the same lock, so no byte is sent with a mix of old and new
  // format.
  outpw(c.ctl, uint16_t((inpw(c.ctl) & ~kScFormatBits) | fmt.low_bits));
  *c.stop2 = fmt.stop2;
  *c.setb8 = fmt.setb8;
  *c.data7 = fmt.data7;
  // The start bit is counted in: 8 data bits, no parity and 1 stop bit give 10, and with parity
  // 11.
  if (c.format_set) c.format_set(data + stop + (parity ? 2 : 1));
  restore_flags(f);
  return kComOk;
}

void ProcSetBreakMode(const ProcChannel& c, int on) {
  if (on) {
    uint32_t start = GetTimeTicks();
    // Lets the characters already in the transmitter leave before the break. The wait is bounded,
    // and the break starts even if the limit runs out.
    while (!(inpw(sts(c)) & kScTemt) && GetTimeTicks() - start < stall_limit_ms(c)) {
    }
    if (c.break_set) c.break_set(1);
    ProcChangeCtl(c, kScSendBreak, 0);
  } else {
    ProcChangeCtl(c, 0, kScSendBreak);
    if (c.break_set) c.break_set(0);
  }
}

void ProcSendBreak(const ProcChannel& c, int ms) {
  ProcSetBreakMode(c, 1);
  DelayMs(unsigned(ms < 0 ? 0 : ms));
  ProcSetBreakMode(c, 0);
}

int ProcIsDetectBreak(const ProcChannel& c) {
  // Reading the flag consumes it, so each detected break is reported once.
  if (!*c.got_break) return 0;
  *c.got_break = 0;
  return 1;
}

// --- receive --------------------------------------------------------------------

int ProcPutIn(const ProcChannel& c, int byte) {
  int16_t next = ProcNextIdx(*c.in_end, c.in_size);
  // A full ring keeps its old bytes and drops the new one. The error flag then stays up until a
  // ring read or a clear resets it.
  if (!*c.in_buf || next == *c.in_begin) {
    *c.err = 1;
    return kComOverflow;
  }
  (*c.in_buf)[*c.in_end] = uint8_t(byte);
  *c.in_end = next;
  return kComOk;
}

int ProcInFree(const ProcChannel& c) { return ProcRingFree(*c.in_begin, *c.in_end, c.in_size); }

int ProcIsCom(const ProcChannel& c) {
  if (!c.open) return 0;
  if (*c.use_dma) return ProcDmaDataSize(c) != 0 ? 1 : 0;
  main_loop_call(c);
  // The error outranks waiting data: an overflow is reported even while the ring still holds
  // bytes.
  if (*c.err) return kComOverflow;
  return *c.in_begin != *c.in_end ? 1 : 0;
}

int ProcReadCom(const ProcChannel& c) {
  if (*c.use_dma) return ProcReadComDma(c);
  main_loop_call(c);
  if (!*c.in_buf) return kComNoData;
  return read_ring_byte(c);
}

int ProcClearCom(const ProcChannel& c) {
  if (*c.use_dma) return ProcClearComDma(c);
  cpu_flags_t f = save_flags_disable();
  *c.err = 0;
  *c.in_end = *c.in_begin = 0;
  restore_flags(f);
  if (c.after_read) c.after_read();
  return kComOk;
}

int ProcReadComn(const ProcChannel& c, char* buf, int max) {
  if (!buf || max <= 0) return 0;
  main_loop_call(c);
  if (!*c.use_dma) {  // interrupt receive: what the ring holds
    int n = 0;
    while (n < max && *c.in_buf && *c.in_begin != *c.in_end) buf[n++] = char(read_ring_byte(c));
    return n;
  }
  // Gives one contiguous stretch, so data that wraps round the end of the storage takes a second
  // call.
  return DmaReadStretch(reader(c), reinterpret_cast<uint8_t*>(buf), max);
}

int ProcDmaDataSize(const ProcChannel& c) {
  main_loop_call(c);
  return *c.use_dma ? DmaDataSize(reader(c)) : 0;
}

int ProcReadComDma(const ProcChannel& c) {
  main_loop_call(c);
  return *c.use_dma ? DmaReadByte(reader(c)) : kComNoData;
}

int ProcClearComDma(const ProcChannel& c) {
  if (*c.use_dma) {
    cpu_flags_t f = save_flags_disable();
    // The controller starts again at the beginning of the storage, so the read index and laps must
    // go to 0 under the same lock.
    restart_dma(c);
    *c.dma_read_idx = 0;
    *c.dma_wraps = 0;
    restore_flags(f);
  }
  *c.err = 0;
  return kComOk;
}

// --- transmit -------------------------------------------------------------------

int ProcToCom(const ProcChannel& c, int byte) {
  if (!*c.out_buf) return kComTimeout;
  if (put_out(c, uint8_t(byte))) return kComOk;
  uint32_t start = GetTimeTicks();
  // The unsigned difference stays correct when the tick counter wraps. The main-loop hook keeps
  // running while the ring is full.
  while (GetTimeTicks() - start < *c.timeout) {
    main_loop_call(c);
    if (put_out(c, uint8_t(byte))) return kComOk;
  }
  return kComTimeout;
}

int ProcToComBufn(const ProcChannel& c, const char* data, int count) {
  if (!data || count <= 0 || !*c.out_buf) return 0;
  cpu_flags_t f = save_flags_disable();
  int n = ProcRingFree(*c.out_begin, *c.out_end, c.out_size);
  if (n > count) n = count;
  if (n > 0 && c.before_output) c.before_output();
  // Splits the copy at the end of the ring. With size 16, out_end 12 and n 7, four bytes go to the
  // end and three to the start, and out_end becomes 19 % 16 = 3.
  int first = c.out_size - *c.out_end;
  if (first > n) first = n;
  std::memcpy(*c.out_buf + *c.out_end, data, size_t(first));
  std::memcpy(*c.out_buf, data + first, size_t(n - first));
  *c.out_end = int16_t((*c.out_end + n) % c.out_size);
  restore_flags(f);
  if (n > 0 && !(c.tx_held && c.tx_held())) ProcTxOn(c);
  // What did not fit goes byte by byte, each with its own time-out; the first failure ends the
  // call, so the result can be less than count.
  int queued = n;
  while (queued < count && ProcToCom(c, static_cast<uint8_t>(data[queued])) == kComOk) ++queued;
  return queued;
}

void ProcClearTxBuffer(const ProcChannel& c) {
  cpu_flags_t f = save_flags_disable();
  if (!ProcOutEmpty(c)) {
    *c.out_begin = *c.out_end = 0;
    ProcTxOff(c);
  }
  restore_flags(f);
}

int ProcTxFree(const ProcChannel& c) {
  main_loop_call(c);
  cpu_flags_t f = save_flags_disable();
  int free = *c.out_buf ? ProcRingFree(*c.out_begin, *c.out_end, c.out_size) : 0;
  restore_flags(f);
  return free;
}

int ProcIsOutEmpty(const ProcChannel& c) {
  main_loop_call(c);
  return ProcOutEmpty(c) ? 1 : 0;
}

// Nonzero means empty; the value is the status bit itself, not 1.
int ProcIsTxEmpty(const ProcChannel& c) { return inpw(sts(c)) & kScTemt; }

int ProcWaitTransmitOver(const ProcChannel& c) {
  int16_t last = *c.out_begin;
  uint32_t since = GetTimeTicks();
  while (!ProcIsOutEmpty(c)) {
    uint32_t now = GetTimeTicks();
    // Each byte taken restarts the stall clock, so a long ring on a slow line does not time out
    // while it moves.
    if (*c.out_begin != last) {
      last = *c.out_begin;
      since = now;
    } else if (now - since > stall_limit_ms(c)) {
      return kComTimeout;
    }
  }
  // An empty ring still leaves the last characters in the transmitter, so its own empty bit is
  // polled too.
  for (int i = 0; i < kWaitTxPolls; ++i)
    if (ProcIsTxEmpty(c)) {
      main_loop_call(c);
      return kComOk;
    }
  return kComTimeout;
}
