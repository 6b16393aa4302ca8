// One runner per state directory: a record lock on STATE/runner.lock, held
// for the life of the process (the kernel drops it when the process dies).
// The descriptor survives the runner's re-execution and is named in
// GW_STATE_LOCK_FD, so the next image keeps the lock instead of racing for it.
#pragma once

#include <string>

namespace vb {

// Takes (or keeps) the lock of `dir`; false with a message naming the
// directory and the process that holds it. Touches nothing else in `dir`.
bool lock_state_dir(const std::string& dir, std::string* problem);

}  // namespace vb
