// The serial tunnel (bridge, port opening, tick interrupt and exit) as the
// start-up and the main loop call it, until its own module lands.
#pragma once

#include <cstdint>

#include "server/talm.h"

extern int16_t _InBufSize[kMaxPorts];
extern int16_t _OutBufSize[kMaxPorts];
extern int16_t MaxComToTcpSize[kMaxPorts];
extern int16_t srts[kMaxPorts];
extern int16_t scts[kMaxPorts];
extern int16_t ComPortBufferedDataSize[kMaxPorts];
extern int16_t ComPortBufferedDataTimeoutMode[kMaxPorts];
extern int16_t CurComPortSocket[kMaxPorts];
extern int16_t ResponseIdx[kMaxPorts];

void TalmInitComPort();
void TalmExit();
void ScanComPortData();
void CheckDataToComPort();
void CheckDataToComPort1();
void DoCheckUartMsr();
int SocketToComPort(int s, int port);
