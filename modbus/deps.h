// Calls of the serial drivers, the server core and the TCP/IP kit that the
// Modbus gateway uses; the tunnel's and the kit's version calls are declared
// here until their own headers are in the tree.
#pragma once

#include <cstdint>

#include "board/eeprom.h"
#include "platform/kit/kit_api.h"
#include "serial/com.h"
#include "server/port10k.h"
#include "server/socktab.h"
#include "server/talm.h"
#include "settings/eepsettings.h"

// Serial tunnel: a port joins or leaves the tunnel.
int EnableCom(int port);
int DisableCom(int port);

// TCP/IP kit version.
uint16_t GetTcpipLibVer();
