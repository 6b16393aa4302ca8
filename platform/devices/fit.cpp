#include "platform/devices/fit.h"

namespace vb {

void fit_devices(Board&) {}

void flush_devices() {}

}  // namespace vb
