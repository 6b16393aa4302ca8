// The runner: plays the ROM operating system starting an image's program from
// its flash disk. It builds the board from its options, then calls the
// firmware's main with the "/" switches.
#pragma once

namespace vb {

int run_image(const char* image, int argc, char** argv);

}  // namespace vb
