// Fitting the chips of a board profile: every model that the profile and the
// host configuration call for is created and attached here.
#pragma once

#include "platform/board.h"

namespace vb {

void fit_devices(Board& board);
// Flush every state file (before a reset re-executes the runner or the
// process ends).
void flush_devices();

}  // namespace vb
