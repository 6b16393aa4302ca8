// The stack porting layer: the kit's clock, the ephemeral-port seed and the
// hooks that the kit's start and stop call (declared with the kit).
#pragma once

#include <cstdint>

#include "platform/kit/kit.h"

extern uint32_t basems;
extern int16_t Nclocktick;
extern uint16_t portnumber;

