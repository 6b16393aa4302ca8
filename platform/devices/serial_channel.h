// The processor's two asynchronous serial channels: control, status,
// transmit, receive and baud divisor registers at 0xFF80..0xFF88 (channel 0)
// and 0xFF10..0xFF18 (channel 1). Modes 1 (eight bits after the start bit:
// eight data bits, or seven and parity), 3 (nine bits: eight data bits and
// the ninth, the parity bit with parity enabled, else the EVN bit) and 4 (seven
// data bits). The ninth and parity bits are taken from the control register at
// the moment the transmit register is written. Bytes move at the baud rate
// (the processor clock / 16 / divisor) on the board clock; the interrupt line
// (type 0x14 / 0x11) is a level. The receive requests can be routed to a DMA
// channel (DMA field 100b: channel 0, 101b: channel 1); a byte that the
// stopped channel cannot take is held in the receive register. Channel 0's
// CTS is PIO21 (driven from the wire, low = asserted) and its RTS is PIO20
// (its level goes to the wire; in hardware handshake with the pin in its
// peripheral function the channel drives it). Errors and breaks are cleared
// by writing the status back with their bits 0.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/board.h"
#include "platform/host/wire.h"

namespace vb {

class Dma;

namespace sc {
constexpr uint16_t kDmaField = 0xE000;
constexpr uint16_t kRsie = 0x1000;
constexpr uint16_t kSendBreak = 0x0800;
constexpr uint16_t kFlow = 0x0200;
constexpr uint16_t kTxie = 0x0100;
constexpr uint16_t kRxie = 0x0080;
constexpr uint16_t kTxEnable = 0x0040;
constexpr uint16_t kRxEnable = 0x0020;
constexpr uint16_t kEvn = 0x0010;
constexpr uint16_t kParity = 0x0008;
constexpr uint16_t kMode = 0x0007;

constexpr uint16_t kBreak = 0x0600;
constexpr uint16_t kRdr = 0x0080;
constexpr uint16_t kThre = 0x0040;
constexpr uint16_t kFramingError = 0x0020;
constexpr uint16_t kOverrun = 0x0010;
constexpr uint16_t kParityError = 0x0008;
constexpr uint16_t kTemt = 0x0004;
constexpr uint16_t kCts = 0x0002;
constexpr uint16_t kErrors = kBreak | kFramingError | kOverrun | kParityError;
}  // namespace sc

// One frame as the channel shifts it out.
struct SerialFrame {
  uint8_t data = 0;
  int bits = 8;         // bits after the start bit, before the stop bit: 7, 8 or 9
  bool ninth = false;   // the ninth bit of a 9-bit frame
  bool parity = false;  // 8-bit frame: seven data bits and a parity bit
  bool even = false;
};

// The line format a host tty would be set to for a run of frames. Nine-bit
// frames fit two formats each (8E1 or 8O1, and 8N2 for a ninth bit 1 or space
// parity for 0); the tracker keeps the formats that fit every frame since the
// last change of the channel's format and narrows them frame by frame.
class FrameFormat {
 public:
  void reset() { candidates_ = 0; }
  // The settings (without the baud rate) to send `f` with.
  LineSettings settle(const SerialFrame& f);

 private:
  unsigned candidates_ = 0;  // bits: E, O, N2, S
};

uint32_t cpu_clock_hz(const Profile& p);

class SerialChannel : public IoDevice {
 public:
  SerialChannel(Board& board, int channel, Dma& dma0, Dma& dma1);
  ~SerialChannel() override;

  // nullptr: nothing attached (output is shifted out and lost, nothing comes in).
  void attach_wire(Wire* wire);

  uint16_t io_read(uint16_t port) override;
  void io_write(uint16_t port, uint16_t value) override;

  uint16_t control() const { return control_; }
  uint16_t status() const;
  uint16_t divisor() const { return divisor_; }
  bool tx_busy() const { return shifting_.has_value(); }
  Time bit_time() const;
  Time frame_time(int bits_after_start) const { return Time(bits_after_start + 2) * bit_time(); }
  // Called with every frame as it leaves the transmitter (tests).
  std::function<void(const SerialFrame&)> on_frame;

 private:
  uint16_t base() const { return channel_ == 0 ? 0xFF80 : 0xFF10; }
  bool rx_by_dma() const;
  Dma* rx_dma() const;
  bool cts_asserted() const;
  void write_control(uint16_t value);
  void write_tx(uint8_t byte);
  void start_tx();
  void end_tx();
  void start_rx();
  void end_rx();
  void deliver(uint8_t byte);
  void give_held_to_dma();
  void wire_activity();
  void update_line();
  void update_rts();
  void configure_wire(const LineSettings& s);
  uint8_t received_value(uint8_t byte) const;

  Board& board_;
  int channel_;
  Dma* dma_[2];
  Wire* wire_ = nullptr;
  uint16_t control_ = 0;
  uint16_t status_ = 0;
  uint16_t divisor_ = 0;
  uint8_t rx_ = 0;
  bool rdr_ = false;
  std::optional<SerialFrame> holding_;
  std::optional<SerialFrame> shifting_;
  Board::EventId tx_event_ = 0;
  bool tx_waiting_ = false;         // a frame waits for CTS or for the host to take output
  int rx_in_flight_ = -3;           // byte being shifted in (-2 break), -3 none
  std::optional<uint8_t> rx_held_;  // arrived while the receive register was full
  Board::EventId rx_event_ = 0;
  FrameFormat format_;
  LineSettings configured_;
  bool configured_valid_ = false;
};

}  // namespace vb
