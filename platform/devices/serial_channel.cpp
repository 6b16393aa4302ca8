/*
 * Moves bytes between the registers and a wire at the pace of the board clock. A written byte
 * waits in holding_, moves to shifting_ for one frame time, and then goes to the wire in the line
 * format settled for it. Incoming bytes are pulled from the wire one at a time, take a frame time,
 * and end in a DMA transfer, the receive register or one spare slot. Whatever frees a place must
 * call start_tx() or start_rx() again, and update_line() then recomputes the interrupt level and
 * RTS from the state.
 */
#include "platform/devices/serial_channel.h"

#include <bit>

#include "platform/devices/dma.h"
#include "platform/devices/pic.h"
#include "platform/devices/pio.h"

namespace vb {

namespace {
constexpr int kRtsPin = 20;
constexpr int kCtsPin = 21;
constexpr int kPeripheral = 3;

constexpr unsigned kEven = 1, kOdd = 2, kTwoStop = 4, kSpace = 8;

bool odd_weight(uint8_t v) { return std::popcount(v) & 1; }

int frame_bits(uint16_t control) {
  switch (control & sc::kMode) {
    case 4:
      return 7;
    case 2:
    case 3:
      return 9;
    default:
      return 8;
  }
}

// The format a host tty would be set to for the channel's control register
// before any frame narrowed it.
LineSettings base_settings(uint16_t control) {
  bool pe = control & sc::kParity;
  bool evn = control & sc::kEvn;
  switch (frame_bits(control)) {
    case 7:
      return {9600, 7, 'N', 1};
    case 9:
      if (pe) return {9600, 8, evn ? 'E' : 'O', 1};
      // Without parity the ninth bit equals EVN: a 1 looks like a second stop bit, a 0 like space
      // parity.
      return evn ? LineSettings{9600, 8, 'N', 2} : LineSettings{9600, 8, 'S', 1};
    default:
      if (pe) return {9600, 7, evn ? 'E' : 'O', 1};
      return {9600, 8, 'N', 1};
  }
}
}  // namespace

// The 20 MHz part runs at 20275200 Hz, which gives 115200 baud exactly with divisor 11.
uint32_t cpu_clock_hz(const Profile& p) { return p.cpu_mhz == 20 ? 20275200u : uint32_t(p.cpu_mhz) * 1000000u; }

LineSettings FrameFormat::settle(const SerialFrame& f) {
  if (f.bits == 7) return {9600, 7, 'N', 1};
  if (f.bits == 8) return f.parity ? LineSettings{9600, 7, f.even ? 'E' : 'O', 1} : LineSettings{9600, 8, 'N', 1};
  // Data 0x41 (two ones) with ninth bit 0 fits even and space; 0x43 (three ones) with 0 fits odd
  // and space, so after both only space is left. If no format fits all frames, the set restarts
  // from this frame.
  unsigned fits = (f.ninth == odd_weight(f.data) ? kEven : kOdd) | (f.ninth ? kTwoStop : kSpace);
  candidates_ = (candidates_ & fits) ? (candidates_ & fits) : fits;
  if (candidates_ & kEven) return {9600, 8, 'E', 1};
  if (candidates_ & kOdd) return {9600, 8, 'O', 1};
  if (candidates_ & kTwoStop) return {9600, 8, 'N', 2};
  return {9600, 8, 'S', 1};
}

SerialChannel::SerialChannel(Board& board, int channel, Dma& dma0, Dma& dma1)
    : board_(board), channel_(channel), dma_{&dma0, &dma1} {
  // As the ROM operating system leaves the channel: 115200 baud, 8N1, both
  // directions enabled, no interrupts.
  control_ = sc::kTxEnable | sc::kRxEnable | 0x0001;
  // Adding half of 115200 rounds to the nearest divisor.
  divisor_ = uint16_t((cpu_clock_hz(board.profile()) / 16 + 57600) / 115200);
  board_.map_io(base(), uint16_t(base() + 9), this);
  for (Dma* d : dma_) {
    // The earlier hook is chained, so other users of the same DMA channel still hear of its start.
    auto previous = d->on_start;
    d->on_start = [this, previous] {
      if (previous) previous();
      give_held_to_dma();
    };
  }
  if (channel_ == 0) {
    board_.pio().listen(kRtsPin, [this](int, bool level) {
      if (wire_) wire_->set_modem_out(!level, true);
    });
  }
}

// The wire must outlive the channel or be detached first.
SerialChannel::~SerialChannel() {
  if (tx_event_) board_.cancel(tx_event_);
  if (rx_event_) board_.cancel(rx_event_);
}

void SerialChannel::attach_wire(Wire* wire) {
  if (wire_) wire_->on_activity = nullptr;
  wire_ = wire;
  // Makes the next configure_wire() reach the new wire even when the settings are unchanged.
  configured_valid_ = false;
  if (!wire_) return;
  wire_->on_activity = [this] { wire_activity(); };
  if (channel_ == 0) wire_->set_modem_out(!board_.pio().level(kRtsPin), true);
  wire_activity();
}

Time SerialChannel::bit_time() const {
  uint32_t div = divisor_ ? divisor_ : 1;
  return Time(uint64_t(div) * 16 * kSec / cpu_clock_hz(board_.profile()));
}

// Only the error bits are stored; the others are derived here. THRE means the holding place is
// free, TEMT that the shifter is idle too.
uint16_t SerialChannel::status() const {
  uint16_t s = status_;
  if (rdr_) s |= sc::kRdr;
  if (!holding_) s |= sc::kThre;
  if (!holding_ && !shifting_) s |= sc::kTemt;
  if (channel_ == 0 && cts_asserted()) s |= sc::kCts;
  return s;
}

bool SerialChannel::rx_by_dma() const {
  int field = (control_ & sc::kDmaField) >> 13;
  return field == 4 || field == 5;
}

// Meaningful only when rx_by_dma() holds: field 101b has bit 13 set and picks dma_[1].
Dma* SerialChannel::rx_dma() const { return dma_[(control_ >> 13) & 1]; }

bool SerialChannel::cts_asserted() const { return !board_.pio().level(kCtsPin); }

uint16_t SerialChannel::io_read(uint16_t port) {
  switch (port - base()) {
    case 0:
      return control_;
    case 2:
      return status();
    case 6: {
      // Saved first, because delivering the held byte overwrites rx_.
      uint8_t v = rx_;
      if (rdr_) {
        rdr_ = false;
        if (rx_held_) {
          uint8_t held = *rx_held_;
          rx_held_.reset();
          deliver(held);
        }
        start_rx();
        update_line();
      }
      return v;
    }
    case 8:
      return divisor_;
  }
  return 0;
}

void SerialChannel::io_write(uint16_t port, uint16_t value) {
  switch (port - base()) {
    case 0:
      write_control(value);
      break;
    case 2:
      // A 0 clears an error bit and a 1 keeps it: writing 0x0038 clears only the break bits.
      status_ &= uint16_t(value | ~sc::kErrors);
      break;
    case 4:
      write_tx(uint8_t(value));
      break;
    case 8: {
      divisor_ = value;
      LineSettings s = base_settings(control_);
      format_.reset();
      configure_wire(s);
      break;
    }
  }
  update_line();
}

void SerialChannel::write_control(uint16_t value) {
  uint16_t old = control_;
  control_ = value;
  // An EVN change alone does not reset the format, since EVN can carry the ninth bit and differ
  // from frame to frame.
  if ((old ^ value) & (sc::kMode | sc::kParity)) {
    format_.reset();
    configure_wire(base_settings(control_));
  }
  if (((old ^ value) & sc::kSendBreak) && wire_) wire_->set_break(value & sc::kSendBreak);
  if ((old ^ value) & sc::kDmaField) give_held_to_dma();
  start_tx();
  start_rx();
}

void SerialChannel::write_tx(uint8_t byte) {
  SerialFrame f;
  f.bits = frame_bits(control_);
  bool pe = control_ & sc::kParity;
  bool evn = control_ & sc::kEvn;
  f.data = f.bits == 7 ? uint8_t(byte & 0x7F) : byte;
  // For 0x41 (two ones), even parity gives 0 and odd parity gives 1.
  if (f.bits == 9) f.ninth = pe ? (odd_weight(byte) == evn) : evn;
  if (f.bits == 8 && pe) {
    f.parity = true;
    f.even = evn;
    f.data = uint8_t(byte & 0x7F);
  }
  holding_ = f;
  start_tx();
}

void SerialChannel::start_tx() {
  if (shifting_ || !holding_ || !(control_ & sc::kTxEnable)) return;
  // The frame stays in holding_ until wire_activity() tries again.
  if (channel_ == 0 && (control_ & sc::kFlow) && !cts_asserted()) {
    tx_waiting_ = true;
    return;
  }
  tx_waiting_ = false;
  shifting_ = holding_;
  holding_.reset();
  tx_event_ = board_.schedule_in(frame_time(shifting_->bits), [this] { end_tx(); });
  update_line();
}

void SerialChannel::end_tx() {
  tx_event_ = 0;
  // The frame stays in shifting_, so it is not lost and tx_busy() stays true until the retry
  // succeeds.
  if (wire_ && !wire_->can_send()) {  // the host holds the line back
    tx_event_ = board_.schedule_in(frame_time(shifting_->bits), [this] { end_tx(); });
    return;
  }
  SerialFrame f = *shifting_;
  LineSettings s = format_.settle(f);
  configure_wire(s);
  // Must be empty before start_tx(), which returns while a frame is shifting. An RS-485 line with
  // the chip also counts as transmitting until then, so start_rx() below can fetch bytes that
  // waited.
  shifting_.reset();
  if (on_frame) on_frame(f);
  if (wire_) wire_->send(f.data);
  start_tx();
  start_rx();
  update_line();
}

void SerialChannel::start_rx() {
  // While a byte is in flight or held, further ones stay in the wire, so a slow reader causes no
  // overrun.
  if (!wire_ || rx_event_ || rx_held_ || !(control_ & sc::kRxEnable)) return;
  int v = wire_->receive();
  if (v == -1) return;
  rx_in_flight_ = v;
  rx_event_ = board_.schedule_in(frame_time(frame_bits(control_)), [this] { end_rx(); });
}

void SerialChannel::end_rx() {
  rx_event_ = 0;
  int v = rx_in_flight_;
  rx_in_flight_ = -3;
  // A break sets status bits only; no data byte is delivered.
  if (v == -2)
    status_ |= sc::kBreak;
  else if (v >= 0)
    deliver(received_value(uint8_t(v)));
  start_rx();
  update_line();
}

uint8_t SerialChannel::received_value(uint8_t byte) const {
  if (frame_bits(control_) == 7 || (frame_bits(control_) == 8 && (control_ & sc::kParity))) return byte & 0x7F;
  return byte;
}

void SerialChannel::deliver(uint8_t byte) {
  // DMA may take the byte only when the receive register is empty, otherwise it would overtake the
  // older one.
  if (!rdr_ && rx_by_dma() && rx_dma()->takes_from(uint16_t(base() + 6))) {
    rx_dma()->transfer(byte);
  } else if (!rdr_) {
    rx_ = byte;
    rdr_ = true;
  } else {
    rx_held_ = byte;
  }
}

void SerialChannel::give_held_to_dma() {
  if (!rdr_ || !rx_by_dma() || !rx_dma()->takes_from(uint16_t(base() + 6))) return;
  // Cleared before the transfer, so a call nested in it cannot send the same byte twice.
  rdr_ = false;
  rx_dma()->transfer(rx_);
  if (rx_held_) {
    uint8_t held = *rx_held_;
    rx_held_.reset();
    deliver(held);
  }
  start_rx();
  update_line();
}

void SerialChannel::wire_activity() {
  if (!wire_) return;
  // Without CTS the pin is released, not driven high, and goes to its pull level.
  if (channel_ == 0) board_.pio().drive(kCtsPin, this, wire_->modem_in().cts ? 0 : Pio::kRelease);
  if (tx_waiting_) start_tx();
  start_rx();
  update_line();
}

void SerialChannel::update_rts() {
  if (channel_ != 0) return;
  // RTS goes high, not asserted, while a received byte is unread.
  bool drives = (control_ & sc::kFlow) && board_.pio().mode(kRtsPin) == kPeripheral;
  board_.pio().drive(kRtsPin, this, drives ? (rdr_ ? 1 : 0) : Pio::kRelease);
}

void SerialChannel::update_line() {
  bool rx = (control_ & sc::kRxie) && rdr_ && !rx_by_dma();
  // True whenever the holding place is free, so enabling this interrupt on an idle transmitter
  // raises the line at once.
  bool tx = (control_ & sc::kTxie) && !holding_;
  bool err = (control_ & sc::kRsie) && (status_ & sc::kErrors);
  board_.pic().set_line(channel_ == 0 ? Irq::Serial0 : Irq::Serial1, rx || tx || err);
  update_rts();
}

void SerialChannel::configure_wire(const LineSettings& s) {
  if (!wire_) return;
  LineSettings with_baud = s;
  uint32_t div = divisor_ ? divisor_ : 1;
  // Rounded to the nearest: 1267200 / 132 gives 9600.
  with_baud.baud = uint32_t((cpu_clock_hz(board_.profile()) / 16 + div / 2) / div);
  // end_tx() comes here for each frame, so unchanged settings must not reconfigure the wire.
  if (configured_valid_ && with_baud == configured_) return;
  configured_ = with_baud;
  configured_valid_ = true;
  wire_->configure(with_baud);
}

}  // namespace vb
