// What the Modbus gateway takes from the other subsystems; the serial
// ports' tunnel switch and the TCP/IP library's version are declared here
// until their own headers are in the tree.
#pragma once

#include <cstdint>

#include "board/eeprom.h"
#include "serial/com.h"
#include "server/port10k.h"
#include "server/socktab.h"
#include "server/talm.h"
#include "settings/eepsettings.h"

// Tunnel switch of the serial ports.
int EnableCom(int port);
int DisableCom(int port);

// Version of the TCP/IP library.
uint16_t GetTcpipLibVer();
