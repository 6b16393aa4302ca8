/*
 * Keeps one process-wide configuration, built on the first host_config() call.
 */
#include "platform/host/config.h"

namespace vb {

HostConfig& host_config() {
  static HostConfig config;
  return config;
}

}  // namespace vb
