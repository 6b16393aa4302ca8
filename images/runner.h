// The runner: plays the ROM operating system starting an image's program from
// its flash disk. It builds the board from its options, then calls the
// firmware's main with the "/" switches.
#pragma once

#include <string>
#include <vector>

namespace vb {

int run_image(const char* image, int argc, char** argv);

// One of this project's image names for a program word of a command line
// ("gw-pab5", "A:\\GW-PAB5.EXE"), or "" when it names none.
std::string image_named(const std::string& word);
// The program the system runs for a command line queued at the program's
// end: the argument list of one of this project's images, with the board
// options kept and the line's other words as firmware switches; empty when
// the line names none of them.
std::vector<std::string> queued_program(const std::string& line, const std::vector<std::string>& board_options);

}  // namespace vb
