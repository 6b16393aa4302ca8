// Calls of the EEPROM driver, the serial drivers, the settings store, the
// server core and the TCP/IP kit that the Modbus gateway uses, declared here
// until their own headers are in the tree.
#pragma once

#include <cstdint>

// On-board EEPROM.
int EE_MultiRead(int block, int addr, int count, void* buf);
int EE_MultiWrite(int block, int addr, int count, const void* buf);
int EE_RandomRead(int block, int addr);
int EE_RandomWrite(int block, int addr, int value);
void EE_WriteEnable();
void EE_WriteProtect();

// Generic serial calls.
int GetComportNumber();
int printCom(int port, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int ToComBufn(int port, const char* buf, int count);
int SetBaudrate(int port, uint32_t baud);
int SetDataFormat(int port, int databits, int parity, int stopbits);
int WaitTransmitOver(int port);

// Serial settings in block 0.
struct ComSetting {
  uint32_t baud;
  uint8_t data_bits;
  uint8_t parity;
  uint8_t stop_bits;
  uint8_t check;
};
extern ComSetting ComData[8];
void TalmSaveComData(int index);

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
