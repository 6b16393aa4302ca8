// Calls of the serial drivers, the server core, the tunnel, the TCP/IP kit
// and the TCP/IP library's identity that the Modbus gateway uses.
#pragma once

#include <cstdint>

#include "board/eeprom.h"
#include "net/portlayer.h"
#include "platform/kit/kit_api.h"
#include "serial/com.h"
#include "server/comport.h"
#include "server/port10k.h"
#include "server/socktab.h"
#include "server/talm.h"
#include "settings/eepsettings.h"
