// Interface start and stop, the kit's poll step and the packet-buffer pool
// (Portinit, Portterm, NetTask and Ninitbuf are declared with the kit).
#pragma once

#include "platform/kit/kit.h"
