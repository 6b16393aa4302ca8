// What the Modbus gateway takes from the server core and the TCP/IP kit,
// declared here until their own headers are in the tree.
#pragma once

#include <cstdint>

#include "board/eeprom.h"
#include "serial/com.h"
#include "settings/eepsettings.h"

// Server core.
struct CmdPacket {
  int16_t socket;
  int16_t length;
  char* data;
};
extern int16_t port_no;
extern int16_t Port9999;
extern int16_t PortUser;
int EnableCom(int port);
int DisableCom(int port);
int TalmSendSocket(int socket, const char* data, int length);

// TCP/IP kit.
extern int32_t ACKDELAY;
uint16_t GetTcpipLibVer();
