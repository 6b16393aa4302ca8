// The serial-to-socket bridge: each serial port tunnelled to its data port,
// in operation mode 0 (every client of the port) or 1 (one request at a
// time), and the modem-status reports to the command-port clients.
#pragma once

#include <cstdint>

#include "board/timebase.h"
#include "server/comport.h"

extern int16_t ResponseIdx[kMaxPorts];
extern int16_t MaxComToTcpSize[kMaxPorts];
extern int16_t ComPortBufferedDataSize[kMaxPorts];
extern int16_t ComPortBufferedDataTimeoutMode[kMaxPorts];
extern StopWatch swDataDelay[kMaxPorts];
extern int16_t CurComPortSocket[kMaxPorts];
extern StopWatch swCom[kMaxPorts];
extern uint32_t ulTimeout0;

// Port character of the command port: '1'..'9', then 'A' for 10 onward.
char TalmPortChar(int port);

void ScanComPortData();
int SocketToComPort(int s, int port_index);
int SendSocketDataToComPort(int s);
void CheckDataToComPort();
void CheckDataToComPort1();
void DoCheckUartMsr();
void SendMsrStatus(int s, int port, int value);

// A data connection is gone: its unwritten bytes, its request stamp and any
// port it owns are dropped, so that the next connection on the same socket
// number starts clean.
void TalmBridgeSocketClosed(int s);

// Pieces of the bridge's decisions, for the tests.
int TalmSocketRingPending(int s);
bool TalmForwardDue(int port_index, int held);
int TalmOldestRequest(int port);
