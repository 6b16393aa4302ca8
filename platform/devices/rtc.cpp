/*
 * Answers the clock's serial protocol from pin listeners alone: an enable edge resets the
 * transfer, rising clock edges collect bits into a command and then data bytes, and falling edges
 * put out the answer bits. Nothing ticks here; the time is computed on demand from the host clock
 * plus an offset, or is a fixed value while halted. Accepted writes turn the registers back into
 * that offset or fixed value, and the state is then saved.
 */
#include "platform/devices/rtc.h"

#include <cstdio>
#include <ctime>

#include "platform/devices/pio.h"
#include "platform/host/statefile.h"

namespace vb {

namespace {
constexpr uint8_t kBurstRead = 0xBF, kBurstWrite = 0xBE;
constexpr uint8_t kHalt = 0x80, kProtect = 0x80;
constexpr int kTimeRegs = 7, kControl = 7, kRegs = 8;

// Two digits only, 0-99: 59 becomes 0x59.
uint8_t to_bcd(int v) { return uint8_t((v / 10) << 4 | (v % 10)); }
int from_bcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

int64_t host_seconds() { return int64_t(std::time(nullptr)); }
}  // namespace

ThreeWireRtc::ThreeWireRtc(Board& board, std::string path, Clock clock)
    : board_(board), path_(std::move(path)), clock_(clock ? std::move(clock) : Clock(host_seconds)) {
  load();
  Pio& pio = board_.pio();
  pio.set_pull(kEnablePin, false);
  pio.listen(kEnablePin, [this](int, bool level) { on_enable(level); });
  clock_ear_ = pio.listen(kClockPin, [this](int, bool level) { on_clock(level); });
  pio.hear(clock_ear_, enabled_);
}

int64_t ThreeWireRtc::seconds_now() const { return halted_ ? held_ : clock_() + offset_; }

void ThreeWireRtc::registers(uint8_t out[8]) const {
  time_t t = time_t(seconds_now());
  tm d{};
  gmtime_r(&t, &d);
  out[0] = uint8_t(to_bcd(d.tm_sec) | (halted_ ? kHalt : 0));
  out[1] = to_bcd(d.tm_min);
  out[2] = to_bcd(d.tm_hour);
  out[3] = to_bcd(d.tm_mday);
  out[4] = to_bcd(d.tm_mon + 1);
  // With shift 5, a Wednesday (tm_wday 3) reads (3 + 5) % 7 + 1 = 2.
  out[5] = uint8_t((d.tm_wday + dow_shift_) % 7 + 1);
  out[6] = to_bcd(d.tm_year % 100);
  out[7] = control_;
}

// Either edge drops a transfer in progress, so an unfinished burst write changes nothing.
void ThreeWireRtc::on_enable(bool level) {
  if (level == enabled_) return;
  enabled_ = level;
  bits_ = 0;
  shift_ = 0;
  have_command_ = false;
  reading_ = false;
  in_bytes_ = 0;
  board_.pio().drive(kDataPin, this, Pio::kRelease);
  board_.pio().hear(clock_ear_, level);
  if (level) ++transfers_;
}

void ThreeWireRtc::on_clock(bool level) {
  if (!enabled_) return;
  if (level) {
    if (reading_) return;
    // New bits enter at the top, so after eight shifts the first one received is in bit 0.
    shift_ = uint8_t(shift_ >> 1 | (board_.pio().level(kDataPin) ? 0x80 : 0));
    if (++bits_ < 8) return;
    bits_ = 0;
    if (!have_command_) {
      command_ = shift_;
      have_command_ = true;
      command_done();
    } else {
      byte_in(shift_);
    }
    return;
  }
  if (reading_) drive_next_bit();
}

void ThreeWireRtc::command_done() {
  if (!(command_ & 0x80)) return;  // no clock command: ignored
  if (!(command_ & 1)) return;     // a write: data bytes follow
  // The answer is copied once, so the time cannot roll over between two bytes of a burst.
  uint8_t regs[kRegs];
  registers(regs);
  if (command_ == kBurstRead) {
    for (int i = 0; i < kRegs; ++i) out_[i] = regs[i];
    out_bytes_ = kRegs;
  } else {
    int reg = (command_ >> 1) & 0x1F;
    out_[0] = reg < kRegs ? regs[reg] : 0;
    out_bytes_ = 1;
  }
  out_bit_ = 0;
  reading_ = true;  // the first bit goes out on the falling edge that ends the command
}

void ThreeWireRtc::drive_next_bit() {
  if (out_bit_ >= out_bytes_ * 8) {
    board_.pio().drive(kDataPin, this, Pio::kRelease);
    return;
  }
  int bit = (out_[out_bit_ / 8] >> (out_bit_ % 8)) & 1;
  ++out_bit_;
  board_.pio().drive(kDataPin, this, bit);
}

void ThreeWireRtc::byte_in(uint8_t b) {
  if (!(command_ & 0x80) || (command_ & 1)) return;
  if (command_ == kBurstWrite) {
    if (in_bytes_ >= kRegs) return;
    in_[in_bytes_++] = b;
    if (in_bytes_ < kRegs) return;
    // The old protect bit decides, so a burst that sets protection still writes its time.
    if (control_ & kProtect) {
      control_ = in_[kControl];  // the protect bit itself stays writable
    } else {
      write_time(in_);
      control_ = in_[kControl];
    }
    save();
    return;
  }
  // A single-register write takes one data byte; later ones are ignored until the next transfer.
  if (in_bytes_++ > 0) return;
  write_register((command_ >> 1) & 0x1F, b);
  save();
}

void ThreeWireRtc::write_register(int reg, uint8_t value) {
  if (reg == kControl) {
    control_ = value;
    return;
  }
  if (reg >= kTimeRegs || (control_ & kProtect)) return;
  // The other registers keep their current values, including the halt flag in register 0, so
  // setting the minutes of a halted clock leaves it halted.
  uint8_t regs[kRegs];
  registers(regs);
  regs[reg] = value;
  write_time(regs);
}

// Registers 0-6 become the clock's time: the offset to the host's clock, the
// halt state and the day-of-week shift.
void ThreeWireRtc::write_time(const uint8_t r[7]) {
  tm d{};
  d.tm_sec = from_bcd(r[0] & 0x7F);
  d.tm_min = from_bcd(r[1] & 0x7F);
  d.tm_hour = from_bcd(r[2] & 0x3F);
  d.tm_mday = from_bcd(r[3] & 0x3F);
  d.tm_mon = from_bcd(r[4] & 0x1F) - 1;
  d.tm_year = 100 + from_bcd(r[6]);
  // timegm also fills tm_wday, needed below, and carries out-of-range fields over: 31 February
  // becomes a day in March.
  int64_t t = int64_t(timegm(&d));
  bool halt = r[0] & kHalt;
  if (halt) {
    held_ = t;
  } else {
    offset_ = t - clock_();
  }
  halted_ = halt;
  int dow = (r[5] & 7) ? (r[5] & 7) - 1 : 0;
  // Register 2 on a Wednesday gives dow 1 and (1 - 3) % 7 = -2, made 5 by adding 7; the C++
  // remainder can be negative.
  dow_shift_ = ((dow - d.tm_wday) % 7 + 7) % 7;
}

void ThreeWireRtc::load() {
  if (path_.empty()) return;
  auto data = read_file(path_);
  if (!data) return;
  std::string text(data->begin(), data->end());
  long long offset = 0, held = 0;
  int halted = 0, dow = 0, control = 0;
  // Blanks in the format also match the line breaks that save() writes. With fewer than five
  // values read, the members keep their defaults.
  if (std::sscanf(text.c_str(), "offset %lld halted %d held %lld dow %d control %d", &offset, &halted, &held, &dow,
                  &control) != 5)
    return;
  offset_ = offset;
  halted_ = halted != 0;
  held_ = held;
  dow_shift_ = ((dow % 7) + 7) % 7;
  control_ = uint8_t(control);
}

void ThreeWireRtc::save() const {
  if (path_.empty()) return;
  char text[160];
  int n = std::snprintf(text, sizeof text, "offset %lld\nhalted %d\nheld %lld\ndow %d\ncontrol %d\n",
                        static_cast<long long>(offset_), halted_ ? 1 : 0, static_cast<long long>(held_), dow_shift_,
                        int(control_));
  write_file_atomic(path_, text, size_t(n));
}

}  // namespace vb
