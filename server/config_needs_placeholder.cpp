// Stand-ins for what the configuration code needs from modules that have not
// landed yet; each goes when its module lands.
#include "server/config_needs_placeholder.h"

uint32_t DhcpLeaseTime;
