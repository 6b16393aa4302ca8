// What the configuration commands, the housekeeping timer and the UDP
// service take from modules that have not landed yet: the server name (port
// opening), the host table rows, the TCP/IP library identity, the display
// digits, the DHCP lease request, the file commands and the module reset.
#pragma once

#include <cstdint>

extern char NameKR52T;
char* GetserverName();

struct NetDataRow {
  const char* name;
  const char* alias;
  uint8_t mask[4];
  uint8_t ip[4];
  uint8_t eth[6];
  uint8_t flags;
};
extern NetDataRow* NetHost;
extern NetDataRow* NetGateway;

uint16_t GetTcpipLibVer();
void GetTcpipLibDate(char* dst);

void SHOW5DIGITLED(int digit, int code);

extern uint32_t DhcpLeaseTime;

int Command(int s);
int ReceiveFileInfo(int s);
int ReceiveFileData(int s);
int CheckFile(int s);
[[noreturn]] void ResetSystem();
