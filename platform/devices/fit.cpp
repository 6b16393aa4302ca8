#include "platform/devices/fit.h"

#include "platform/devices/dma.h"
#include "platform/devices/eeprom.h"
#include "platform/devices/rs485_line.h"
#include "platform/devices/serial_channel.h"
#include "platform/host/statefile.h"

namespace vb {

namespace {
Eeprom24* g_eeprom = nullptr;

// The processor's serial channels, their DMA channels and COM2's RS-485
// transceiver (with the line chip where the profile has it). The host wires
// of COM1 and COM2 come from the runner's --com options.
void fit_processor_serial(Board& board) {
  Dma& dma0 = board.add_device<Dma>(0);
  Dma& dma1 = board.add_device<Dma>(1);
  board.add_device<SerialChannel>(0, dma0, dma1);
  SerialChannel& ch1 = board.add_device<SerialChannel>(1, dma0, dma1);
  board.add_device<Rs485Line>(ch1);
}
}  // namespace

void fit_devices(Board& board) {
  g_eeprom = &board.add_device<Eeprom24>(state_path("eeprom.bin"));
  fit_processor_serial(board);
}

void flush_devices() {
  if (g_eeprom) g_eeprom->flush();
}

}  // namespace vb
