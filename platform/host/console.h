// The runner's console on the process's standard input and output.
#pragma once

#include <memory>

#include "platform/rom_board.h"

namespace vb {

// Output to stdout; input from stdin (raw, no echo when it is a terminal)
// into the ROM's key queue.
std::unique_ptr<Console> make_stdio_console(Board& board, Rom& rom);

}  // namespace vb
