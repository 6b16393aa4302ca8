// The socket table, the start of the TCP/IP kit with its listeners, the
// closing of connections and the one send routine of the firmware.
#pragma once

#include <cstdint>

#include "board/timebase.h"
#include "platform/kit/kit.h"
#include "server/talm.h"

struct SocketState {
  int16_t flag;  // 1 while the server uses the socket
  sockaddr_in address;
};

extern int16_t SocketType[kMaxSocketCount];  // 0 free, 1 listening, 2 client connection
extern int16_t TcpPortIdx[kMaxSocketCount];
extern SocketState sst[kMaxSocketCount];
extern StopWatch swSocket[kMaxSocketCount];
extern int16_t CmdIdx[kMaxSocketCount];
extern int16_t CmdOutIdx[kMaxSocketCount];
extern uint32_t CmdReady[kMaxSocketCount];
extern fd_set SocketActive;
extern fd_set rfds;
// Open connections: the clients' and the Modbus/TCP master's.
extern int16_t SocketConnected;
extern uint32_t ClientIP;

int TalmStartTcpip();
int RaskDisConnect(int s);
// One connection fewer in SocketConnected; after the last, the same-client
// lock is free and broadcast reception is on again (UDP mode 2).
void ConnectionClosed();
// The open connections of clients: SocketConnected without the master's.
int ClientConnections();
void killsockets();
int TalmSendSocket(int s, const char* data, int len);
// Closes the sockets of a previous start, the Modbus/TCP master's included,
// and clears the connection state, before the restart point starts the kit
// again.
void ResetSocketTable();
