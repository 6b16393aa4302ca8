// The expansion I/O boards PAB4 to PAB9 on the external bus (I/O ports 0 and
// 1) and the processor's pins.
//
// - Port 0 write: an 8-bit latch (digital outputs, analog input channel select
//   and, on the PAB4, the load lines of the output converters). Reads give the
//   digital inputs in their bits and 1 in the bits the board does not drive;
//   a port the board does not decode reads 0xFF, as with no board fitted. The
//   PAB9's sixteen-bit read is two byte cycles, bits 8-13 at port 1.
// - The 12-bit input converter, selected by PIO9 low: after three clock
//   pulses on PIO4 it puts the most significant bit of the selected channel's
//   value on PIO14 and the next bit after each further pulse; it lets go of
//   PIO14 when deselected or after the twelfth bit.
// - The PAB4's two output converters shift their data (PIO11, PIO1) on the
//   rising edges of PIO26 while their load line is low and take the last
//   twelve bits when it rises. The PAB5's converter shifts PIO14 on rising
//   edges of PIO4 while PIO10 is low and takes them when PIO10 rises. Clock
//   traffic of other devices on PIO26 or PIO4 is shifted in but never loaded.
// - The board EEPROM (2 KB, 16-byte pages) on PIO26, write-protect PIO0 and
//   data PIO10 (PAB4, PAB6, PAB7, with the board's pull-up) or PIO14 (PAB5);
//   the PAB8 and PAB9 carry none.
//
// Terminal values: digital inputs and outputs as bit masks, analog inputs
// and outputs as converter codes 0-4095 or as levels in the channel's unit
// (mA or V) over its nominal range.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/devices/eeprom.h"

namespace vb {

struct AnalogRange {
  double low, high;
  const char* unit;
};

struct IoboardSpec {
  const char* name;
  int digital_inputs;
  uint16_t input_port;  // port of the digital inputs (the PAB9 reads ports 0 and 1)
  int digital_outputs;
  std::vector<AnalogRange> analog_inputs;
  int select_shift, select_mask;  // analog input channel in the port-0 latch
  std::vector<AnalogRange> analog_outputs;
  int eeprom_data_pin;  // -1: no EEPROM
};

// The description of a board by name ("PAB4", case ignored), or null.
const IoboardSpec* find_ioboard(const std::string& name);
std::vector<std::string> ioboard_names();

class Ioboard : public IoDevice {
 public:
  static constexpr int kMaxCode = 4095;
  static constexpr size_t kEepromSize = 2048;
  static constexpr int kSelectPin = 9, kAdcClockPin = 4, kAdcDataPin = 14;
  static constexpr int kSharedClockPin = 26, kWpPin = 0;
  static constexpr int kPab4DataPins[2] = {11, 1};
  static constexpr int kPab5SelectPin = 10;

  // An empty EEPROM path keeps its image in memory only.
  Ioboard(Board& board, const IoboardSpec& spec, const std::string& eeprom_path);

  const IoboardSpec& spec() const { return spec_; }
  Eeprom24* eeprom() { return eeprom_.get(); }

  uint16_t io_read(uint16_t port) override;
  void io_write(uint16_t port, uint16_t value) override;

  uint8_t latch() const { return latch_; }
  uint32_t inputs() const { return inputs_; }
  void set_inputs(uint32_t bits);
  uint32_t outputs() const;
  int input_code(int channel) const { return input_codes_.at(size_t(channel)); }
  void set_input_code(int channel, int code);
  int output_code(int channel) const { return output_codes_.at(size_t(channel)); }
  // Levels in the channel's unit over its nominal range.
  double input_level(int channel) const;
  void set_input_level(int channel, double level);
  double output_level(int channel) const;
  int selected_channel() const;
  int conversions() const { return conversions_; }

 private:
  uint8_t port0_read() const;
  void latch_written(uint8_t old);
  void on_select(bool level);
  void on_adc_clock(bool level);
  void on_shared_clock(bool level);
  void on_pab5_select(bool level);

  Board& board_;
  const IoboardSpec& spec_;
  std::unique_ptr<Eeprom24> eeprom_;
  uint8_t latch_ = 0;
  uint32_t inputs_ = 0;
  std::vector<int> input_codes_;
  std::vector<int> output_codes_;
  std::vector<uint16_t> shift_;  // output converters' shift registers
  bool selected_ = false;
  int pulses_ = 0;
  int sample_ = 0;
  int conversions_ = 0;
};

}  // namespace vb
