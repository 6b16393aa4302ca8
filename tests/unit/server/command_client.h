// A kit connection that the server counts as a command-port client (socket
// type 2, port-table entry 0), with no echo and CR as the end of a line.
#pragma once

#include "server/socktab.h"
#include "settings/eepsettings.h"
#include "tests/unit/server/kit_peer.h"

inline bool OpenCommandClient(KitPeer& client) {
  if (!client.open()) return false;
  SocketType[client.kit_socket] = 2;
  TcpPortIdx[client.kit_socket] = 0;
  sst[client.kit_socket].flag = 1;
  EchoMode = 0;
  EndChar = 0;
  SetEndStr();
  return true;
}
