/*
 * Turns line settings into register values and reads a DMA-filled ring. ProcChooseFormat yields
 * mode bits plus emulation flags, which ProcTxByte and ProcTxControl later apply to each byte
 * sent, covering frames the hardware modes lack. For receive, ProcStartDma arms the channel, and
 * each Dma reader call first takes a snapshot of the writer and then moves the shared read index.
 * The lap count ties the two sides together: the terminal-count interrupt raises it and the reader
 * lowers it on wrapping.
 */
#include "serial/proc_serial.h"

#include <bit>
#include <cstring>

#include "board/lib.h"

namespace {

bool odd_weight(uint8_t v) { return std::popcount(v) & 1; }

constexpr uint16_t kMode1 = 0x01, kMode3 = 0x03, kMode4 = 0x04, kParityOn = 0x08, kEven = 0x10;

int seven_bit_format(int parity, bool two, ProcFormat* f) {
  static constexpr ProcFormat one_stop[5] = {{kMode4, 0, 0, 1},
                                             {kEven | kParityOn | kMode1, 0, 0, 1},
                                             {kParityOn | kMode1, 0, 0, 1},
                                             {kMode1, 3, 0, 1},
                                             {kMode1, 4, 0, 1}};
  // Bit 7 carries the parity, and the ninth bit is forced to 1 as the second stop bit. For even
  // parity, bit 7 makes the eight bits even, so odd hardware parity always adds a 1; for odd
  // parity it is the reverse. Without parity, bit 7 itself is the extra stop bit.
  static constexpr ProcFormat two_stop[5] = {{kMode1, 3, 0, 1},
                                             {kParityOn | kMode3, 1, 0, 1},
                                             {kEven | kParityOn | kMode3, 2, 0, 1},
                                             {kEven | kParityOn | kMode3, 3, 1, 1},
                                             {kEven | kParityOn | kMode3, 4, 1, 1}};
  *f = two ? two_stop[parity] : one_stop[parity];
  return kComOk;
}

int eight_bit_format(int parity, int stop_bits, ProcFormat* f) {
  bool two = stop_bits == 2;
  switch (parity) {
    // The second stop bit is a ninth bit held at 1 through setb8.
    case 0:
      *f = two ? ProcFormat{kParityOn | kMode3, 0, 1, 0} : ProcFormat{kMode1, 0, 0, 0};
      return kComOk;
    case 1:
      *f = {kEven | kParityOn | kMode3, 0, 0, 0};
      return kComOk;
    case 2:
      *f = {kParityOn | kMode3, 0, 0, 0};
      return kComOk;
    default:
      // Mark and space parity already use the ninth bit, which leaves none for a second stop bit.
      if (stop_bits != 1) return kComBadParity;
      *f = {kParityOn | kMode3, 0, int16_t(parity == 3 ? 1 : 2), 0};
      return kComOk;
  }
}

// Snapshot of the writer: its position and the laps it is ahead of the
// reader. At terminal count, before the interrupt re-arms the channel, the
// count reads 0: that is taken as the lap already made, with the writer at 0.
// A writer more than a lap ahead, or a lap ahead and past the reader, has
// overwritten unread bytes: the reader then jumps to the write position, one
// lap behind, so it reads the whole storage of surviving bytes once.
void snap(const DmaReader& r, int16_t* write_pos, int16_t* laps) {
  cpu_flags_t flags = save_flags_disable();
  uint16_t remaining = inpw(r.count_port);
  int16_t pending = remaining == 0 ? 1 : 0;
  int16_t w = pending ? 0 : int16_t(r.size - remaining);
  int16_t l = int16_t(*r.laps + pending);
  // With size 100, one lap and the reader at 50, a count of 40 puts the writer at 60, past the
  // reader. The reader moves to 60 and still has 40 + 60 bytes to read. The stored lap leaves out
  // a pending one, which the interrupt will add.
  if (l > 1 || (l == 1 && w > *r.read_idx)) {
    *r.read_idx = w;
    *r.laps = int16_t(1 - pending);
    l = 1;
  }
  restore_flags(flags);
  *write_pos = w;
  *laps = l;
}

void advance(const DmaReader& r, int n) {
  *r.read_idx = int16_t(*r.read_idx + n);
  if (*r.read_idx >= r.size) {
    cpu_flags_t flags = save_flags_disable();
    *r.read_idx = 0;
    // May reach -1 while a terminal count is pending; the interrupt's increment brings it back to
    // 0. The lock keeps the two updates from losing each other.
    --*r.laps;
    restore_flags(flags);
  }
}

}  // namespace

int ProcChooseFormat(int data_bits, int parity, int stop_bits, ProcFormat* f) {
  if (data_bits != 7 && data_bits != 8) return kComBadDataBits;
  if (parity < 0 || parity > 4) return kComBadParity;
  if (data_bits == 7) return seven_bit_format(parity, stop_bits == 2, f);
  return eight_bit_format(parity, stop_bits, f);
}

int ProcBaudDivisor(uint32_t baud, uint16_t* divisor) {
  if (baud < 2 || baud > __BaudDiv__) return kComBadBaud;
  // Rounds to the nearest divisor: a __BaudDiv__ of 1000 at 600 baud gives 1300 / 600 = 2, where
  // plain division gives 1.
  uint32_t d = (__BaudDiv__ + baud / 2) / baud;
  if (d > 0xFFFF) return kComBadBaud;
  *divisor = uint16_t(d);
  return kComOk;
}

uint8_t ProcTxByte(uint8_t b, int16_t stop2, int16_t data7) {
  if (data7) b &= 0x7F;
  // Counts the seven data bits only. With stop2 at 1, 0x43 has three ones and goes out as 0xC3,
  // while 0x41 has two and stays.
  bool odd = odd_weight(uint8_t(b & 0x7F));
  switch (stop2) {
    case 1:
      b = odd ? uint8_t(b | 0x80) : uint8_t(b & 0x7F);
      break;
    case 2:
      b = odd ? uint8_t(b & 0x7F) : uint8_t(b | 0x80);
      break;
    case 3:
      b |= 0x80;
      break;
    case 4:
      b &= 0x7F;
      break;
  }
  return b;
}

uint16_t ProcTxControl(uint16_t control, uint8_t b, int16_t setb8) {
  if (setb8 != 1 && setb8 != 2) return control;
  // Even parity sends a 1 after an odd number of ones, odd parity after an even number; this picks
  // whichever produces the wanted bit.
  bool evn = odd_weight(b) == (setb8 == 1);
  return evn ? uint16_t(control | kScEvn) : uint16_t(control & ~kScEvn);
}

void ProcRestartDma(uint16_t dma_base, uint32_t linear, uint16_t count) {
  outpw(uint16_t(dma_base + 4), uint16_t(linear));
  // The upper four bits of the 20-bit address: 0x2ABCD is written as 0xABCD and 0x2.
  outpw(uint16_t(dma_base + 6), uint16_t((linear >> 16) & 0xF));
  outpw(uint16_t(dma_base + 8), count);
  // Written last, because it starts the channel with the address and count just loaded.
  outpw(uint16_t(dma_base + 0xA), kDmaControlRx);
}

void ProcStartDma(uint16_t dma_base, uint16_t src_port, uint32_t linear, uint16_t count) {
  outpw(dma_base, src_port);
  outpw(uint16_t(dma_base + 2), 0);
  ProcRestartDma(dma_base, linear, count);
}

int DmaReadStretch(const DmaReader& r, uint8_t* dst, int max) {
  if (!dst || max <= 0 || !r.storage || r.size <= 0) return 0;
  int16_t w, laps;
  snap(r, &w, &laps);
  int16_t from = *r.read_idx;
  // A writer one lap ahead leaves everything up to the end of the storage readable; the part from
  // the start follows in the next call.
  int avail = laps == 0 ? w - from : r.size - from;
  if (avail <= 0) return 0;
  int n = avail < max ? avail : max;
  std::memcpy(dst, r.storage + from, size_t(n));
  if (r.data7)
    for (int i = 0; i < n; ++i) dst[i] &= 0x7F;
  advance(r, n);
  return n;
}

int DmaReadByte(const DmaReader& r) {
  if (!r.storage || r.size <= 0) return kComNoData;
  int16_t w, laps;
  snap(r, &w, &laps);
  if (laps == 0 && w == *r.read_idx) return kComNoData;
  uint8_t b = r.storage[*r.read_idx];
  if (r.data7) b &= 0x7F;
  advance(r, 1);
  return b;
}

int DmaDataSize(const DmaReader& r) {
  if (!r.storage || r.size <= 0) return 0;
  int16_t w, laps;
  snap(r, &w, &laps);
  return laps == 0 ? w - *r.read_idx : r.size - *r.read_idx + w;
}
