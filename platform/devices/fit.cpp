#include "platform/devices/fit.h"

#include "platform/devices/eeprom.h"
#include "platform/host/statefile.h"

namespace vb {

namespace {
Eeprom24* g_eeprom = nullptr;
}  // namespace

void fit_devices(Board& board) { g_eeprom = &board.add_device<Eeprom24>(state_path("eeprom.bin")); }

void flush_devices() {
  if (g_eeprom) g_eeprom->flush();
}

}  // namespace vb
