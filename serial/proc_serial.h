// Pieces shared by the drivers of the processor's serial channels (COM1 and
// COM2): the data-format table with its transmit emulation, the baud divisor,
// the transmit byte preparation and the DMA receive reader.
#pragma once

#include <cstdint>

#include "platform/cpu.h"
#include "serial/com.h"

// Serial channel register offsets from the control register, and bits.
constexpr uint16_t kScStatus = 2, kScTx = 4, kScRx = 6, kScBaud = 8;
constexpr uint16_t kScOpenControl = 0x10E0;
constexpr uint16_t kScDmaField = 0xE000;
constexpr uint16_t kScSendBreak = 0x0800;
constexpr uint16_t kScFlow = 0x0200;
constexpr uint16_t kScTxInt = 0x0100;
constexpr uint16_t kScTxOn = 0x0140;  // transmit interrupt and transmitter enable
constexpr uint16_t kScEvn = 0x0010;
constexpr uint16_t kScFormatBits = 0x001F;
constexpr uint16_t kScBreakSeen = 0x0600;
constexpr uint16_t kScRdr = 0x0080;
constexpr uint16_t kScThre = 0x0040;
constexpr uint16_t kScFramingError = 0x0020;
constexpr uint16_t kScOverrun = 0x0010;
constexpr uint16_t kScTemt = 0x0004;
constexpr uint16_t kScCts = 0x0002;
constexpr uint16_t kScErrorBits = 0x0638;
constexpr uint16_t kScClearErrors = 0xF9C7;
constexpr uint16_t kEoiPort = 0xFF22;
constexpr uint16_t kDmaControlRx = 0xA366;
constexpr int kWaitTxPolls = 32761;
constexpr int kReadTries = 65534;

struct ProcFormat {
  uint16_t low_bits;  // even parity, parity enable, mode
  int16_t stop2;
  int16_t setb8;
  int16_t data7;
};

// 0, -2 or -3.
int ProcChooseFormat(int data_bits, int parity, int stop_bits, ProcFormat* f);
// 0 or -13; the divisor for `baud` at the board's __BaudDiv__.
int ProcBaudDivisor(uint32_t baud, uint16_t* divisor);
// The byte as sent (bit 7 by the 7-bit flag and the emulation of `stop2`).
uint8_t ProcTxByte(uint8_t b, int16_t stop2, int16_t data7);
// The control register with its even-parity bit set so that the ninth bit of
// `b` comes out as `setb8` asks (1: always 1, 2: always 0).
uint16_t ProcTxControl(uint16_t control, uint8_t b, int16_t setb8);
// Program a DMA channel for receive from `src_port` into `linear`.
void ProcStartDma(uint16_t dma_base, uint16_t src_port, uint32_t linear, uint16_t count);
void ProcRestartDma(uint16_t dma_base, uint32_t linear, uint16_t count);

// One port's DMA receive: its storage, the channel's count register, the
// port's reader index and lap count, and the 7-bit flag.
struct DmaReader {
  uint8_t* storage;
  int16_t size;
  uint16_t count_port;
  int16_t* read_idx;
  int16_t* laps;
  int16_t data7;
};

// Copies at most one contiguous stretch, up to `max` bytes; gives the count.
int DmaReadStretch(const DmaReader& r, uint8_t* dst, int max);
// The next byte, or -6.
int DmaReadByte(const DmaReader& r);
// Bytes waiting.
int DmaDataSize(const DmaReader& r);
