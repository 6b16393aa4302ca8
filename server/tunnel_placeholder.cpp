// Minimal serial tunnel until its own module lands: two ports, nothing
// bridged; a data port takes and drops what its clients send.
#include "server/tunnel_placeholder.h"

#include "server/port10k.h"
#include "server/socktab.h"

int16_t _InBufSize[kMaxPorts];
int16_t _OutBufSize[kMaxPorts];
int16_t MaxComToTcpSize[kMaxPorts];
int16_t srts[kMaxPorts];
int16_t scts[kMaxPorts];
int16_t ComPortBufferedDataSize[kMaxPorts];
int16_t ComPortBufferedDataTimeoutMode[kMaxPorts];
int16_t CurComPortSocket[kMaxPorts];
int16_t ResponseIdx[kMaxPorts];

void TalmInitComPort() {
  if (port_no <= 0 || port_no > kMaxPorts) port_no = 2;
}
void TalmExit() {}
void ScanComPortData() {}
void CheckDataToComPort() {}
void CheckDataToComPort1() {}
void DoCheckUartMsr() {}

int SocketToComPort(int s, int) {
  int n = recv(s, ReadUartChar, kMaxReceive, 0);
  if (n <= 0) RaskDisConnect(s);
  return n;
}
