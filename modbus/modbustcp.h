// The Modbus/TCP request processor.
#pragma once

#include "modbus/modbus.h"
