#include "platform/devices/eeprom.h"

#include "platform/devices/pio.h"

namespace vb {

Eeprom24::Eeprom24(Board& board, std::string path) : Eeprom24(board, std::move(path), Geometry{}) {}

Eeprom24::Eeprom24(Board& board, std::string path, const Geometry& geometry)
    : board_(board), geo_(geometry), image_(std::move(path), geometry.size, 0xFF) {
  Pio& pio = board_.pio();
  pio.set_pull(geo_.data_pin, true);
  clock_ear_ = pio.listen(geo_.clock_pin, [this](int, bool level) { on_clock(level); });
  pio.listen(geo_.data_pin, [this](int, bool level) { on_data(level); });
  hear_clock();
}

// Between transfers the clock pulses of the other devices on the shared line
// do not concern the chip: it hears the clock only inside its own transfers.
void Eeprom24::hear_clock() { board_.pio().hear(clock_ear_, phase_ != Phase::Idle && phase_ != Phase::Ignore); }

void Eeprom24::program_identity(const std::array<uint8_t, 6>& mac) {
  constexpr size_t kBlock7 = 7 * 256, kMac = kBlock7 + 212, kMacCheck = kBlock7 + 229;
  uint8_t sum = 0;
  for (size_t i = 0; i < mac.size(); ++i) {
    bytes()[kMac + i] = mac[i];
    sum = uint8_t(sum + mac[i]);
  }
  bytes()[kMacCheck] = uint8_t(~sum);
  image_.save();
}

bool Eeprom24::data_level() const { return board_.pio().level(geo_.data_pin); }

void Eeprom24::drive_data(int level) { board_.pio().drive(geo_.data_pin, this, level); }

void Eeprom24::on_data(bool level) {
  if (!board_.pio().level(geo_.clock_pin)) return;  // data changes with the clock low are bits
  if (level)
    on_stop();
  else
    on_start();
}

void Eeprom24::on_start() {
  drive_data(Pio::kRelease);
  pending_.clear();
  phase_ = Phase::Select;
  bits_ = 0;
  shift_ = 0;
  hear_clock();
}

void Eeprom24::on_stop() {
  drive_data(Pio::kRelease);
  // The clock pulse that a stop is built on is the only bit allowed after the
  // last data byte.
  if (phase_ == Phase::WriteData && bits_ <= 1 && !pending_.empty()) begin_write_cycle();
  pending_.clear();
  phase_ = Phase::Idle;
  bits_ = 0;
  hear_clock();
}

void Eeprom24::on_clock(bool level) {
  if (phase_ == Phase::Idle || phase_ == Phase::Ignore) return;
  if (level)
    clock_rising();
  else
    clock_falling();
  hear_clock();
}

void Eeprom24::clock_rising() {
  if (bits_ < 8) {
    if (phase_ != Phase::ReadData) shift_ = uint8_t((shift_ << 1) | (data_level() ? 1 : 0));
    ++bits_;
    return;
  }
  if (bits_ == 8) {
    bits_ = 9;
    // In a read the master acknowledges: high ends the read.
    if (phase_ == Phase::ReadData) acked_ = !data_level();
  }
}

void Eeprom24::clock_falling() {
  if (phase_ == Phase::ReadData) {
    if (bits_ >= 1 && bits_ <= 7) {
      drive_data((shift_ >> (7 - bits_)) & 1);
    } else if (bits_ == 8) {
      drive_data(Pio::kRelease);
      address_ = uint16_t((address_ + 1) % geo_.size);
    } else if (bits_ == 9) {
      if (!acked_) {
        phase_ = Phase::Ignore;
        return;
      }
      load_read_byte();
    }
    return;
  }
  if (bits_ == 8) {
    byte_received();
    if (acked_) drive_data(0);
    return;
  }
  if (bits_ == 9) {
    drive_data(Pio::kRelease);
    bits_ = 0;
    shift_ = 0;
    if (!acked_) {
      phase_ = Phase::Ignore;
    } else if (phase_ == Phase::ReadSelected) {
      phase_ = Phase::ReadData;
      load_read_byte();
    }
  }
}

// The first bit of the byte at the address counter goes out at once.
void Eeprom24::load_read_byte() {
  shift_ = image_.bytes()[address_];
  bits_ = 0;
  drive_data((shift_ >> 7) & 1);
}

bool Eeprom24::give_ack() {
  if (absent_) return false;
  if (keep_acks_ > 0) {
    --keep_acks_;
    return true;
  }
  if (drop_acks_ > 0) {
    --drop_acks_;
    return false;
  }
  return true;
}

void Eeprom24::byte_received() {
  uint8_t b = shift_;
  switch (phase_) {
    case Phase::Select:
      if (geo_.address_bytes == 1) {
        acked_ = (b & 0xF0) == kSelect && !busy_ && give_ack();
        word_high_ = uint8_t((b >> 1) & 7);
        if (acked_) phase_ = (b & 1) ? Phase::ReadSelected : Phase::WordLow;
      } else {
        acked_ = (b & 0xFE) == kSelect && !busy_ && give_ack();
        if (acked_) phase_ = (b & 1) ? Phase::ReadSelected : Phase::WordHigh;
      }
      break;
    case Phase::WordHigh:
      acked_ = give_ack();
      word_high_ = b;
      phase_ = Phase::WordLow;
      break;
    case Phase::WordLow:
      acked_ = give_ack();
      address_ = uint16_t(((word_high_ << 8) | b) % geo_.size);
      phase_ = Phase::WriteData;
      pending_.clear();
      break;
    case Phase::WriteData:
      acked_ = !board_.pio().level(geo_.wp_pin) && give_ack();
      if (acked_) {
        pending_.push_back({address_, b});
        address_ = uint16_t((address_ & ~(geo_.page - 1)) | ((address_ + 1) & (geo_.page - 1)));
      }
      break;
    default:
      acked_ = false;
  }
}

// The bytes reach the image and its file as the cycle starts: neither a
// reset nor the end of the process cuts the chip's supply, so a cycle once
// begun always completes, and the firmware may report a store as soon as it
// has given the stop.
void Eeprom24::begin_write_cycle() {
  busy_ = true;
  for (auto& [addr, value] : pending_) image_.bytes()[addr] = value;
  pending_.clear();
  image_.save();
  cycle_event_ = board_.schedule_in(kWriteCycle, [this] {
    cycle_event_ = 0;
    end_write_cycle();
  });
}

void Eeprom24::end_write_cycle() {
  busy_ = false;
  ++write_cycles_;
}

void Eeprom24::flush() {
  if (busy_) {
    board_.cancel(cycle_event_);
    cycle_event_ = 0;
    end_write_cycle();
  }
  image_.save();
}

}  // namespace vb
