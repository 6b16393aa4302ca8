/*
 * Serves the binary ports by reading one segment at a time into the shared ReadUartChar buffer and
 * handing it to the port's processor; a receive result of zero or below disconnects the socket
 * instead.
 */
#include "server/porthandlers.h"

#include "modbus/modbus.h"
#include "platform/kit/kit.h"
#include "server/socktab.h"
#include "user/userhooks.h"

namespace {

int ServePort(int s, int (*processor)(CmdPacket*)) {
  int n = recv(s, ReadUartChar, kMaxReceive, 0);
  if (n > 0) {
    CmdPacket p{int16_t(s), int16_t(n), ReadUartChar};
    processor(&p);
  } else {
    RaskDisConnect(s);
  }
  return n;
}

}  // namespace

int RMIOPort(int s) { return ServePort(s, TalmCmdRmio); }
int TalmPort502(int s) { return ServePort(s, TalmCmdModbus); }
int TalmPortUser(int s) { return ServePort(s, TalmCmdUser); }

// Sends the received bytes straight back on the socket they came from.
int TalmCmdRmio(CmdPacket* p) {
  TalmSendSocket(p->socket, p->data, p->length);
  return 1;
}

void Port9999Start(int) {}
