/*
 * Models an expansion board picked as a row of a fixed table; the row's numbers decide which
 * ports, bits and converters respond. Bus writes go to one latch, whose bits serve as digital
 * outputs, channel select and, on the PAB4, converter load lines. Analog data moves bit by bit in
 * pin listeners: a select edge freezes an input sample, clock edges shift bits, and a load or
 * select edge takes the output code. The terminal methods work on the same codes without bus or
 * pin traffic.
 */
#include "platform/devices/ioboard.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/devices/pio.h"

namespace vb {

namespace {

constexpr AnalogRange kMilliamps{0.0, 20.0, "mA"};
constexpr AnalogRange kVolts10{0.0, 10.0, "V"};
constexpr AnalogRange kVolts5{-5.0, 5.0, "V"};
constexpr int kLeadPulses = 3;
constexpr int kBits = 12;

const std::vector<IoboardSpec>& specs() {
  // The list is built once and must not change afterwards, because find_ioboard() hands out
  // pointers into it and an Ioboard keeps a reference to its row.
  static const std::vector<IoboardSpec> list = {
      {"PAB4", 3, 0, 3, {kMilliamps, kVolts10}, 4, 3, {kVolts10, kVolts10}, 10},
      {"PAB5", 4, 0, 4, {kVolts5, kVolts5, kVolts5}, 6, 3, {kVolts5}, 14},
      {"PAB6", 0, 0, 6, {kVolts10, kVolts10, kVolts10, kVolts10}, 6, 3, {}, 10},
      {"PAB7", 0, 0, 0, std::vector<AnalogRange>(8, kMilliamps), 0, 7, {}, 10},
      {"PAB8", 6, 1, 7, {}, 0, 0, {}, -1},
      {"PAB9", 14, 0, 0, {}, 0, 0, {}, -1},
  };
  return list;
}

Eeprom24::Geometry eeprom_geometry(int data_pin) {
  Eeprom24::Geometry g;
  g.size = Ioboard::kEepromSize;
  g.page = 16;
  g.address_bytes = 1;
  g.clock_pin = Ioboard::kSharedClockPin;
  g.data_pin = data_pin;
  g.wp_pin = Ioboard::kWpPin;
  return g;
}

bool is(const IoboardSpec& spec, const char* name) { return std::string(spec.name) == name; }

}  // namespace

const IoboardSpec* find_ioboard(const std::string& name) {
  std::string upper = name;
  for (auto& c : upper) c = char(std::toupper(uint8_t(c)));
  for (auto& s : specs())
    if (upper == s.name) return &s;
  return nullptr;
}

std::vector<std::string> ioboard_names() {
  std::vector<std::string> names;
  for (auto& s : specs()) names.push_back(s.name);
  return names;
}

Ioboard::Ioboard(Board& board, const IoboardSpec& spec, const std::string& eeprom_path)
    : board_(board),
      spec_(spec),
      input_codes_(spec.analog_inputs.size(), 0),
      output_codes_(spec.analog_outputs.size(), 0),
      shift_(spec.analog_outputs.size(), 0) {
  board_.map_io(0, 1, this);
  Pio& pio = board_.pio();
  if (spec_.eeprom_data_pin >= 0)
    eeprom_ = std::make_unique<Eeprom24>(board_, eeprom_path, eeprom_geometry(spec_.eeprom_data_pin));
  if (!spec_.analog_inputs.empty()) {
    pio.listen(kSelectPin, [this](int, bool level) { on_select(level); });
    pio.listen(kAdcClockPin, [this](int, bool level) { on_adc_clock(level); });
  }
  if (is(spec_, "PAB4")) pio.listen(kSharedClockPin, [this](int, bool level) { on_shared_clock(level); });
  if (is(spec_, "PAB5")) pio.listen(kPab5SelectPin, [this](int, bool level) { on_pab5_select(level); });
}

// --- bus ------------------------------------------------------------------

uint8_t Ioboard::port0_read() const {
  if (spec_.digital_inputs == 0 || spec_.input_port != 0) return 0xFF;
  // Bits above the inputs read 1: with four inputs, 0xFF << 4 is 0xFF0, which the cast below cuts
  // to 0xF0.
  uint32_t undriven = spec_.digital_inputs >= 8 ? 0 : 0xFFu << spec_.digital_inputs;
  return uint8_t(inputs_ | undriven);
}

uint16_t Ioboard::io_read(uint16_t port) {
  if (port == 0) return port0_read();
  if (spec_.digital_inputs == 0) return 0xFF;
  if (spec_.input_port == 1) return uint8_t(inputs_ | (0xFFu << spec_.digital_inputs));
  // For 14 inputs, bits 8-13 land in bits 0-5, and 0xFF << 6 sets bits 6 and 7.
  if (spec_.digital_inputs > 8) return uint8_t((inputs_ >> 8) | (0xFFu << (spec_.digital_inputs - 8)));
  return 0xFF;
}

void Ioboard::io_write(uint16_t port, uint16_t value) {
  if (port != 0) return;
  uint8_t old = latch_;
  latch_ = uint8_t(value);
  latch_written(old);
}

void Ioboard::latch_written(uint8_t old) {
  if (!is(spec_, "PAB4")) return;
  for (int n = 0; n < 2; ++n) {
    uint8_t load = uint8_t(0x40 << n);
    // Bit 6 loads converter 0 and bit 7 converter 1, on the rising edge only, which is why the old
    // latch value is needed. The mask drops whatever was shifted in before the last twelve bits.
    if (!(old & load) && (latch_ & load)) output_codes_[size_t(n)] = shift_[size_t(n)] & kMaxCode;
  }
}

// --- converters -----------------------------------------------------------

int Ioboard::selected_channel() const { return (latch_ >> spec_.select_shift) & spec_.select_mask; }

void Ioboard::on_select(bool level) {
  Pio& pio = board_.pio();
  if (level) {
    selected_ = false;
    pio.drive(kAdcDataPin, this, Pio::kRelease);
    return;
  }
  selected_ = true;
  pulses_ = 0;
  int ch = selected_channel();
  // The value is frozen here, so an input that changes during the transfer cannot mix two codes. A
  // select value without a channel, such as 2 on the PAB4, converts as 0.
  sample_ = size_t(ch) < input_codes_.size() ? input_codes_[size_t(ch)] : 0;
  ++conversions_;
}

void Ioboard::on_adc_clock(bool level) {
  Pio& pio = board_.pio();
  if (level) {
    // The PAB5's output converter shifts on the same clock while selected.
    if (is(spec_, "PAB5") && !pio.level(kPab5SelectPin))
      shift_[0] = uint16_t((shift_[0] << 1) | (pio.level(kAdcDataPin) ? 1 : 0));
    return;
  }
  if (!selected_) return;
  ++pulses_;
  // Falling edges count: the third gives bit 11, the fourteenth bit 0, and the fifteenth gives -1,
  // which releases the pin. For the first two the result is above 11 and the pin is left alone.
  int bit = kBits - 1 - (pulses_ - kLeadPulses);
  if (pulses_ >= kLeadPulses && bit >= 0)
    pio.drive(kAdcDataPin, this, (sample_ >> bit) & 1);
  else if (bit < 0)
    pio.drive(kAdcDataPin, this, Pio::kRelease);
}

void Ioboard::on_shared_clock(bool level) {
  if (!level) return;
  for (int n = 0; n < 2; ++n) {
    // A high load line holds this converter's register still.
    if (latch_ & (0x40 << n)) continue;
    bool bit = board_.pio().level(kPab4DataPins[n]);
    shift_[size_t(n)] = uint16_t((shift_[size_t(n)] << 1) | (bit ? 1 : 0));
  }
}

void Ioboard::on_pab5_select(bool level) {
  if (level) output_codes_[0] = shift_[0] & kMaxCode;
}

// --- terminals ------------------------------------------------------------

void Ioboard::set_inputs(uint32_t bits) {
  // Shifting a 32-bit value by 32 is undefined, so a full-width mask is a case of its own.
  uint32_t mask = spec_.digital_inputs >= 32 ? ~0u : (1u << spec_.digital_inputs) - 1;
  inputs_ = bits & mask;
}

uint32_t Ioboard::outputs() const {
  if (spec_.digital_outputs == 0) return 0;
  return latch_ & ((1u << spec_.digital_outputs) - 1);
}

void Ioboard::set_input_code(int channel, int code) {
  input_codes_.at(size_t(channel)) = std::clamp(code, 0, kMaxCode);
}

double Ioboard::input_level(int channel) const {
  const AnalogRange& r = spec_.analog_inputs.at(size_t(channel));
  return r.low + input_code(channel) * (r.high - r.low) / kMaxCode;
}

void Ioboard::set_input_level(int channel, double level) {
  const AnalogRange& r = spec_.analog_inputs.at(size_t(channel));
  // On a 0-20 mA channel, 4 mA gives 4 / 20 * 4095 = 819. On -5 to 5 V, 0 V falls on 2047.5 and
  // rounds to 2048. The clamp below comes before the cast because converting a double outside the
  // int range is undefined.
  double code = std::round((level - r.low) / (r.high - r.low) * kMaxCode);
  set_input_code(channel, int(std::clamp(code, 0.0, double(kMaxCode))));
}

double Ioboard::output_level(int channel) const {
  const AnalogRange& r = spec_.analog_outputs.at(size_t(channel));
  return r.low + output_code(channel) * (r.high - r.low) / kMaxCode;
}

}  // namespace vb
