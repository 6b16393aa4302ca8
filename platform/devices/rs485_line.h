// COM2's RS-485 transceiver and its direction control. On boards with the
// line chip (the board's LineChip) the chip turns the line to transmit by
// itself while serial channel 1 shifts a frame out. On
// boards without it, PIO31 high turns the line to transmit (the board pulls it down). Bytes that the
// channel sends while the line is in receive direction never reach the line;
// bytes from the line wait in the wire while the line is in transmit
// direction (a half-duplex line has no self-echo).
#pragma once

#include <cstdint>

#include "platform/board.h"
#include "platform/host/wire.h"

namespace vb {

class SerialChannel;

class Rs485Line : public Wire {
 public:
  static constexpr int kDirectionPin = 31;

  Rs485Line(Board& board, SerialChannel& channel);
  ~Rs485Line() override;

  // The line behind the transceiver (nullptr: nothing attached).
  void attach_line(Wire* line);

  bool chip_fitted() const { return chip_; }
  bool transmitting() const;
  // Bytes the channel sent while the line was in receive direction.
  int lost_bytes() const { return lost_; }

  // Wire, as seen by the channel.
  bool can_send() override;
  void send(uint8_t byte) override;
  void set_break(bool on) override;
  void configure(const LineSettings& s) override;
  void set_modem_out(bool, bool) override {}
  int receive() override;
  ModemIn modem_in() override { return line_ ? line_->modem_in() : ModemIn{}; }

 private:
  Board& board_;
  SerialChannel& channel_;
  Wire* line_ = nullptr;
  bool chip_;
  bool break_on_ = false;
  int lost_ = 0;
};

}  // namespace vb
