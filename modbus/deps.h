// Calls of the serial drivers, the server core and the TCP/IP kit that the Modbus gateway uses, declared here
// until their own headers are in the tree.
#pragma once

#include <cstdint>

#include "board/eeprom.h"
#include "settings/eepsettings.h"

// Generic serial calls.
int GetComportNumber();
int printCom(int port, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int ToComBufn(int port, const char* buf, int count);
int SetBaudrate(int port, uint32_t baud);
int SetDataFormat(int port, int databits, int parity, int stopbits);
int WaitTransmitOver(int port);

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
