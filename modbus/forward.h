// Gateway forwarding through the command buffers.
#pragma once

#include "modbus/modbus.h"
