#include "platform/devices/rs485_line.h"

#include "platform/devices/pio.h"
#include "platform/devices/serial_channel.h"

namespace vb {

Rs485Line::Rs485Line(Board& board, SerialChannel& channel)
    : board_(board), channel_(channel), chip_(board.profile().line_chip) {
  // Without the chip the board pulls the direction pin down: receive at reset.
  if (!chip_) board_.pio().set_pull(kDirectionPin, false);
  board_.pio().listen(kDirectionPin, [this](int, bool level) {
    if (!chip_ && !level && on_activity) on_activity();  // back to receive: take what waited
    if (!chip_ && !level && break_on_ && line_) {
      break_on_ = false;
      line_->set_break(false);
    }
  });
  channel_.attach_wire(this);
}

Rs485Line::~Rs485Line() {
  if (line_) line_->on_activity = nullptr;
}

void Rs485Line::attach_line(Wire* line) {
  if (line_) line_->on_activity = nullptr;
  line_ = line;
  if (line_)
    line_->on_activity = [this] {
      if (on_activity) on_activity();
    };
  if (on_activity) on_activity();
}

bool Rs485Line::transmitting() const {
  if (chip_) return channel_.tx_busy() || break_on_;
  return board_.pio().level(kDirectionPin);
}

bool Rs485Line::can_send() { return !line_ || line_->can_send(); }

void Rs485Line::send(uint8_t byte) {
  // The chip has the line while the frame is shifted out; without it, the
  // frame reaches the line only in transmit direction.
  if (!chip_ && !transmitting()) {
    ++lost_;
    return;
  }
  if (line_) line_->send(byte);
}

void Rs485Line::set_break(bool on) {
  if (on && !chip_ && !transmitting()) return;
  break_on_ = on;
  if (line_) line_->set_break(on);
}

void Rs485Line::configure(const LineSettings& s) {
  if (line_) line_->configure(s);
}

int Rs485Line::receive() {
  if (!line_ || transmitting()) return -1;
  return line_->receive();
}

}  // namespace vb
