// Fitting the chips of a board profile: every model that the profile and the
// host configuration call for is created and attached here.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/board.h"

namespace vb {

class Dm9000;

// The maker's block of Ethernet addresses: locally administered, unicast,
// and the prefix the firmware puts on the address it sends from.
inline constexpr std::array<uint8_t, 3> kMakerEthernetPrefix = {0x02, 0x4D, 0x47};
// A new address of the maker's block (random below the prefix), as it is
// programmed into a new EEPROM.
std::array<uint8_t, 6> new_ethernet_address();

// Throws StateFileError, before any state file is written, when a chip
// image file has another size than its chip.
void fit_devices(Board& board);
// Why a host serial device named with --com could not be connected by the
// last fit_devices ("" when each one was); the runner does not start then.
const std::string& serial_device_error();
// The Ethernet controller fitted by fit_devices (its wire is attached by the
// runner's network mode; none: link up, silent).
Dm9000* ethernet_controller();
// Flush every state file (before a reset re-executes the runner or the
// process ends).
void flush_devices();

}  // namespace vb
