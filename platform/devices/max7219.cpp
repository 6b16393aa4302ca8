/*
 * Collects pin data into 16-bit frames, stores each whole frame in a register file and renders the
 * digit registers as text. Clock edges fill the shift register, a load edge latches it, and
 * latching schedules a publish that the idle hook may bring forward. Publishing writes the file
 * only when the text differs from the last one shown.
 */
#include "platform/devices/max7219.h"

#include "platform/devices/pio.h"
#include "platform/host/statefile.h"

namespace vb {

namespace {

struct Glyph {
  uint8_t segments;
  char c;
};

// Segments in the driver's no-decode order: bit 6 A ... bit 0 G.
constexpr Glyph kGlyphs[] = {{0x7E, '0'}, {0x30, '1'}, {0x6D, '2'}, {0x79, '3'}, {0x33, '4'}, {0x5B, '5'},
                             {0x5F, '6'}, {0x72, '7'}, {0x70, '7'}, {0x7F, '8'}, {0x73, '9'}, {0x7B, '9'},
                             {0x77, 'A'}, {0x1F, 'b'}, {0x4E, 'C'}, {0x3D, 'd'}, {0x4F, 'E'}, {0x47, 'F'},
                             {0x00, ' '}, {0x01, '-'}, {0x37, 'H'}, {0x67, 'P'}, {0x0E, 'L'}};

constexpr uint8_t kPoint = 0x80;

}  // namespace

Max7219::Max7219(Board& board, std::string path) : board_(board), path_(std::move(path)) {
  Pio& pio = board_.pio();
  pio.listen(kClockPin, [this](int, bool level) { on_clock(level); });
  pio.listen(kLoadPin, [this](int, bool level) { on_load(level); });
  board_.add_idle_hook([this] {
    if (publish_event_) publish();
  });
  regs_[kShutdown] = 0;  // powers up shut down: nothing lit
  // The first text is five blanks, which differs from the empty shown_, so a file with a path is
  // written right at the start.
  publish();
}

char Max7219::glyph(uint8_t segments) {
  for (const Glyph& g : kGlyphs)
    if (g.segments == (segments & 0x7F)) return g.c;
  return '?';
}

void Max7219::on_clock(bool level) {
  if (!level) return;
  shift_ = uint16_t((shift_ << 1) | (board_.pio().level(kDataPin) ? 1 : 0));
  // Stops at 16, which is all on_load() asks for, so long clock traffic for other devices cannot
  // overflow the count.
  if (bits_ < 16) ++bits_;
}

void Max7219::on_load(bool level) {
  if (!level) return;
  bool whole = bits_ >= 16;
  bits_ = 0;
  if (whole) latch(shift_);
}

void Max7219::latch(uint16_t frame) {
  frames_.push_back(frame);
  regs_[(frame >> 8) & 15] = uint8_t(frame);
  // A pending publish keeps its time, so a steady stream of frames cannot put it off.
  if (publish_event_) return;
  publish_event_ = board_.schedule_in(kLatestPublish, [this] { publish(); });
}

Max7219::~Max7219() {
  if (publish_event_) board_.cancel(publish_event_);
}

std::string Max7219::text() const {
  std::string out;
  for (int d = 0; d < kDigits; ++d) {
    uint8_t seg = regs_[kDigit0 + d];
    // Display test wins over shutdown and scan limit: each digit then shows as 8 with its point.
    if (regs_[kDisplayTest] & 1) {
      seg = 0xFF;
    } else if (!(regs_[kShutdown] & 1) || d > (regs_[kScanLimit] & 7)) {
      seg = 0;
    }
    out += glyph(seg);
    if (seg & kPoint) out += '.';
  }
  return out;
}

void Max7219::publish() {
  if (publish_event_) board_.cancel(publish_event_);
  publish_event_ = 0;
  std::string now = text();
  if (now == shown_) return;
  shown_ = now;
  if (path_.empty()) return;
  std::string line = now + "\n";
  write_file_atomic(path_, line.data(), line.size(), false);
}

}  // namespace vb
