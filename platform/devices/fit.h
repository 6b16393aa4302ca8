// Fitting the chips of a board profile: every model that the profile and the
// host configuration call for is created and attached here.
#pragma once

#include <array>
#include <cstdint>

#include "platform/board.h"

namespace vb {

class Dm9000;

// The maker's block of Ethernet addresses: locally administered, unicast,
// and the prefix the firmware puts on the address it sends from.
inline constexpr std::array<uint8_t, 3> kMakerEthernetPrefix = {0x02, 0x4D, 0x47};
// A new address of the maker's block (random below the prefix), as it is
// programmed into a new EEPROM.
std::array<uint8_t, 6> new_ethernet_address();

void fit_devices(Board& board);
// The Ethernet controller fitted by fit_devices (its wire is attached by the
// runner's network mode; none: link up, silent).
Dm9000* ethernet_controller();
// Flush every state file (before a reset re-executes the runner or the
// process ends).
void flush_devices();

}  // namespace vb
