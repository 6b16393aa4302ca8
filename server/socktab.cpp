/*
 * Keeps the state of the kit's sockets in parallel arrays indexed by socket number, and covers
 * their life from listener to close. TalmStartTcpip brings up the stack and then opens one
 * listener per port-table entry. RaskDisConnect is the common way out for a single connection and
 * takes back its counts, while ResetSocketTable clears everything at once. TalmSendSocket
 * disconnects on hard errors and restarts the watches that the housekeeping timer checks.
 */
#include "server/socktab.h"

#include <cstring>

#include "board/console.h"
#include "manage/display.h"
#include "modbus/master.h"
#include "modbus/modbus.h"
#include "net/dhcp.h"
#include "net/hosttable.h"
#include "net/link.h"
#include "server/bridge.h"
#include "server/netcmds.h"
#include "server/talmtimer.h"
#include "settings/eepsettings.h"

int16_t SocketType[kMaxSocketCount];
int16_t TcpPortIdx[kMaxSocketCount];
SocketState sst[kMaxSocketCount];
StopWatch swSocket[kMaxSocketCount];
int16_t CmdIdx[kMaxSocketCount];
int16_t CmdOutIdx[kMaxSocketCount];
uint32_t CmdReady[kMaxSocketCount];
fd_set SocketActive;
fd_set rfds;
int16_t SocketConnected;
uint32_t ClientIP;

namespace {

// Starts the kit and opens the interface: 0, -1 or -2.
int StartStack() {
  ShowDhcpType();
  for (;;) {
    lhip("KR52TQS", &host_ip);
    if (bUseDhcp > 0) {
      ClearHostRows();
      Install_DHCP();
    }
    int r = Ninit();
    if (r < 0) {
      _dPrint("Ninit() error=%d\r\n", r);
      return -1;
    }
    r = Portinit("*");
    if (r >= 0) return 0;
    if (bUseDhcp > 0) {
      // The value -1 fails the bUseDhcp > 0 tests, so the next pass skips DHCP and a second
      // Portinit failure ends in -2 instead of looping.
      bUseDhcp = -1;  // no lease: start again on the stored address
      continue;
    }
    _dPrint("Portinit() error=%d\r\n", r);
    Nterm();
    return -2;
  }
}

// Opens the listener of port-table entry k: 0, -3, -4 or -5.
int OpenListener(int k) {
  int s = socket(kAfInet, kSockStream, 0);
  MasterSocket[k] = int16_t(s);
  if (s < 0) return -3;
  sockaddr_in& a = sst[s].address;
  std::memset(&a, 0, sizeof a);
  a.sin_family = kAfInet;
  a.sin_port = htons(uint16_t(TcpPort[k]));
  a.sin_addr.s_addr = kInaddrAny;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    closesocket(s);
    return -4;
  }
  int r = listen(s, 32);
  SocketType[s] = 1;
  TcpPortIdx[s] = int16_t(k);
  if (r < 0) {
    closesocket(s);
    return -5;
  }
  return 0;
}

}  // namespace

int TalmStartTcpip() {
  int r = StartStack();
  if (r) return r;
  if (bSupportUdp) bAcceptBroadcast = 1;
  for (auto& t : SocketType) t = 0;
  for (int k = 0; k < MasterSocketNo; ++k) {
    r = OpenListener(k);
    if (r) {
      Nterm();
      return r;
    }
  }
  return 0;
}

void ConnectionClosed() {
  // The zero test keeps the count from going negative when nothing is open.
  if (SocketConnected && --SocketConnected == 0) {
    if (bForTheSameClientIP) ClientIP = 0;
    if (bSupportUdp > 1) bAcceptBroadcast = 1;
  }
}

int ClientConnections() { return SocketConnected - iMT_Connected; }

int RaskDisConnect(int s) {
  shutdown(s, 0);
  closesocket(s);
  // A number outside the table has no state here, so the work ends before any array is indexed.
  if (s < 0 || s >= kMaxSocketCount) return 0;
  ReleaseModbusSocket(int16_t(s));  // no reply of this client reaches a later one
  FD_CLR(s, &SocketActive);
  SocketType[s] = 0;
  TalmBridgeSocketClosed(s);
  TalmLoadFileRelease(s);
  // The flag makes the counting happen once: a second call for the same socket finds it 0 and
  // leaves the connection counts alone.
  if (sst[s].flag) {
    ConnectionClosed();
    sst[s].flag = 0;
    int16_t& count = TcpPortConnected[TcpPortIdx[s]];
    if (count > 0) --count;
  }
  return 0;
}

void killsockets() {
  for (int s = 0; s < kMaxSocketCount; ++s) {
    if (!sst[s].flag) continue;
    shutdown(s, 0);
    closesocket(s);
  }
}

void ResetSocketTable() {
  // Must run before the flags are cleared below, because it picks the sockets to close by their
  // flag.
  killsockets();
  ModbusTCP_ResetConnections();  // the kit's next start may hand their numbers to the server
  for (int s = 0; s < kMaxSocketCount; ++s) {
    sst[s].flag = 0;
    SocketType[s] = 0;
  }
  FD_ZERO(&SocketActive);
  for (auto& c : TcpPortConnected) c = 0;
  SocketConnected = 0;
  ClientIP = 0;
}

// Returns the result of send, or the kit's error code after a failure. NE_NOBUF and NE_TIMEDOUT
// leave the connection open so that the caller can try again; other errors close it.
int TalmSendSocket(int s, const char* data, int len) {
  int r = send(s, data, len, 0);
  if (r < 0) {
    r = errno;
    if (r != NE_NOBUF && r != NE_TIMEDOUT) RaskDisConnect(s);
    return r;
  }
  // A successful send counts as activity and puts off both the system reset and the idle close of
  // this socket.
  if (ulSystemTimeout) T_StopWatchStart(&swSystem);
  if (ulSocketTimeout && s >= 0 && s < kMaxSocketCount) T_StopWatchStart(&swSocket[s]);
  return r;
}
