/*
 * Carries bytes both ways between the serial ports and their TCP connections. SocketToComPort
 * receives into a ring per socket; mode 0 writes it to the port at once, while mode 1 stamps the
 * request and CheckDataToComPort1 gives the port to one socket at a time. ScanComPortData collects
 * serial input until TalmForwardDue agrees, then sends it to the owner or to all clients of the
 * port. Arrays defined here per port count from 0, but TcpPortIdx and the driver tables count from
 * 1, so watch each conversion.
 */
#include "server/bridge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "platform/kit/kit.h"
#include "server/port10k.h"
#include "server/socktab.h"
#include "server/talm.h"
#include "server/tcpprint.h"

// Number of bytes waiting at the start of ResponseFromComport[i]; new input is appended behind
// them.
int16_t ResponseIdx[kMaxPorts];
int16_t MaxComToTcpSize[kMaxPorts] = {1460, 1460, 1460, 1460, 1460, 1460, 1460, 1460};
// At -1 the last test in TalmForwardDue holds for any amount, so input is forwarded without
// waiting. Batching starts once a positive size is set.
int16_t ComPortBufferedDataSize[kMaxPorts] = {-1, -1, -1, -1, -1, -1, -1, -1};
int16_t ComPortBufferedDataTimeoutMode[kMaxPorts];
StopWatch swDataDelay[kMaxPorts];
int16_t CurComPortSocket[kMaxPorts] = {-1, -1, -1, -1, -1, -1, -1, -1};
StopWatch swCom[kMaxPorts];
// How long an owner without a pending request keeps its port after its last write, in the units of
// T_StopWatchGetTime.
uint32_t ulTimeout0 = 100;

namespace {

constexpr int kSendNoBuffer = -15;
constexpr int kSendTimedOut = -12;
constexpr int kConnection = 2;

// After these two results the bytes are kept for another try; other negative results count as a
// lost connection.
bool send_is_transient(int r) { return r == kSendNoBuffer || r == kSendTimedOut; }

bool is_data_connection(int s) {
  return SocketType[s] == kConnection && TcpPortIdx[s] >= 1 && TcpPortIdx[s] <= port_no && CmdFromClient[s];
}

int first_ring_socket() { return std::max<int>(MasterSocketNo, 0); }
int socket_limit() { return std::min<int>(MaxSocket, kMaxSocketCount); }

void clear_ring(int s) {
  CmdIdx[s] = 0;
  CmdOutIdx[s] = 0;
  CmdReady[s] = 0;
}

// One subtraction is enough because n never exceeds the ring size: index kSocketRingSize - 2 plus
// 5 gives 3.
int advance(int index, int n) {
  index += n;
  return index >= kSocketRingSize ? index - kSocketRingSize : index;
}

// Contiguous free space of the ring from its write index; one byte stays free.
int ring_contiguous_free(int s) {
  int in = CmdIdx[s], out = CmdOutIdx[s];
  if (in < out) return out - in - 1;
  // With the read index at 0, filling up to the end would wrap the write index to 0 as well, and a
  // full ring would look empty.
  return kSocketRingSize - in - (out == 0 ? 1 : 0);
}

void start_watch(StopWatch* sw) { T_StopWatchStart(sw); }

// Connections whose full ring took them out of the select set: the main loop
// would otherwise find them readable on every pass and never sleep.
bool ring_paused[kMaxSocketCount];

void pause_reading(int s) {
  FD_CLR(s, &SocketActive);
  ring_paused[s] = true;
}

void resume_reading_when_room(int s) {
  if (!ring_paused[s] || ring_contiguous_free(s) <= 0) return;
  ring_paused[s] = false;
  if (SocketType[s] == kConnection && sst[s].flag) FD_SET(s, &SocketActive);
}

void resume_all_with_room() {
  for (int s = 0; s < kMaxSocketCount; ++s) resume_reading_when_room(s);
}

}  // namespace

char TalmPortChar(int port) { return port <= 9 ? char('0' + port) : char('A' + port - 10); }

int TalmSocketRingPending(int s) {
  // The difference turns negative once the writer has wrapped: write index 3 and read index
  // kSocketRingSize - 2 mean 5 pending bytes.
  int n = CmdIdx[s] - CmdOutIdx[s];
  return n < 0 ? n + kSocketRingSize : n;
}

void TalmBridgeSocketClosed(int s) {
  if (s < 0 || s >= kMaxSocketCount) return;
  clear_ring(s);
  ring_paused[s] = false;
  for (int i = 0; i < kMaxPorts; ++i)
    if (CurComPortSocket[i] == s) CurComPortSocket[i] = -1;
}

int SocketToComPort(int s, int i) {
  int space = ring_contiguous_free(s);
  if (space <= 0) {  // the bytes wait in the kit, which throttles the client
    pause_reading(s);
    return 0;
  }
  int n = recv(s, CmdFromClient[s] + CmdIdx[s], space, 0);
  if (n <= 0) {
    RaskDisConnect(s);
    return n;
  }
  if (!_ComEnableStatus[i]) {  // out of the tunnel: discarded
    clear_ring(s);
    if (CurComPortSocket[i] == s) CurComPortSocket[i] = -1;
    return n;
  }
  CmdIdx[s] = int16_t(advance(CmdIdx[s], n));
  // Mode 1 stamps only the first arrival, so later bytes do not make a waiting request look
  // younger.
  if (OpMode == 0)
    SendSocketDataToComPort(s);
  else if (OpMode == 1 && CmdReady[s] == 0)
    CmdReady[s] = CurrentLoopTimeTicks;
  return n;
}

int SendSocketDataToComPort(int s) {
  int k = TcpPortIdx[s];
  if (k < 1 || k > port_no || !CmdFromClient[s]) return 0;
  int n = std::min(TalmSocketRingPending(s), _GetTxBufferFreeSize_[k]());
  if (n <= 0) return 0;
  RefreshWDT();
  const char* ring = CmdFromClient[s];
  int out = CmdOutIdx[s];
  int first = std::min(n, kSocketRingSize - out);
  int written = std::max(_ToComBufn_[k](ring + out, first), 0);
  // The wrapped part may go out only if the first part was taken whole; otherwise bytes would
  // reach the port out of order.
  if (written == first && n > first) written += std::max(_ToComBufn_[k](ring, n - first), 0);
  CmdOutIdx[s] = int16_t(advance(out, written));
  resume_reading_when_room(s);
  return written;
}

void CheckDataToComPort() {
  for (int j = first_ring_socket(); j < socket_limit(); ++j) {
    if (!is_data_connection(j)) continue;
    // A drained ring is moved back to index 0, which gives the next receive the longest contiguous
    // space.
    if (CmdIdx[j] != CmdOutIdx[j])
      SendSocketDataToComPort(j);
    else if (CmdIdx[j] != 0)
      CmdIdx[j] = CmdOutIdx[j] = 0;
  }
  resume_all_with_room();
}

// The pending request of port p that has waited longest; the higher socket
// number on equal ages. -1 when none.
int TalmOldestRequest(int p) {
  int best = -1;
  uint32_t best_age = 0;
  for (int j = first_ring_socket(); j < socket_limit(); ++j) {
    if (!is_data_connection(j) || TcpPortIdx[j] != p || CmdReady[j] == 0) continue;
    // Unsigned subtraction stays right when the tick counter wraps: now 5 and stamp 0xFFFFFFFB
    // give an age of 10.
    uint32_t age = CurrentLoopTimeTicks - CmdReady[j];
    if (best < 0 || age >= best_age) {
      best = j;
      best_age = age;
    }
  }
  return best;
}

static void write_owner_request(int i, int s) {
  if (SendSocketDataToComPort(s) <= 0) return;
  // The stamp stays until the ring is empty, so a request the port took only in part is continued
  // on the next pass.
  if (TalmSocketRingPending(s) == 0) CmdReady[s] = 0;
  start_watch(&swCom[i]);
}

void CheckDataToComPort1() {
  for (int p = 1; p <= std::min<int>(port_no, kMaxPorts); ++p) {
    int i = p - 1;
    int s = CurComPortSocket[i];
    if (s >= 0) {
      if (CmdReady[s] != 0)
        write_owner_request(i, s);
      else if (T_StopWatchGetTime(&swCom[i]) > ulTimeout0)
        CurComPortSocket[i] = -1;
      continue;
    }
    int j = TalmOldestRequest(p);
    // The port is claimed only after bytes were really written; a port with no room stays free.
    if (j < 0 || SendSocketDataToComPort(j) <= 0) continue;
    CurComPortSocket[i] = int16_t(j);
    if (TalmSocketRingPending(j) == 0) CmdReady[j] = 0;
    start_watch(&swCom[i]);
  }
  resume_all_with_room();
}

bool TalmForwardDue(int i, int held) {
  if (held >= MaxComToTcpSize[i]) return true;
  // The watch restarts whenever bytes arrive, so this measures silence on the line, not the age of
  // the first held byte.
  if (ulComPortBufferedDataTimeout[i] != 0 && T_StopWatchGetTime(&swDataDelay[i]) >= ulComPortBufferedDataTimeout[i])
    return true;
  return held >= ComPortBufferedDataSize[i];
}

// Sends the held bytes to one connection; returns how many bytes are taken
// (all of them unless the kit took part or was out of buffers).
static int send_held(int s, const char* buf, int held, bool* transient) {
  RefreshWDT();
  int r = TalmSendSocket(s, buf, held);
  *transient = send_is_transient(r);
  if (*transient) return 0;
  return r < 0 ? held : std::min(r, held);  // another error closed the connection
}

// Keeps the unsent tail at the start of the buffer.
static int keep_tail(char* buf, int held, int sent) {
  if (sent >= held) return 0;
  if (sent > 0) std::memmove(buf, buf + sent, size_t(held - sent));
  return held - sent;
}

static int forward_to_owner(int i, char* buf, int held) {
  // The owner must not be -1 here; ScanComPortData drops the held bytes in that case before
  // calling.
  int s = CurComPortSocket[i];
  if (!sst[s].flag) {
    CurComPortSocket[i] = -1;
    return 0;
  }
  bool transient;
  int sent = send_held(s, buf, held, &transient);
  int left = keep_tail(buf, held, sent);
  if (left == 0) CurComPortSocket[i] = -1;  // the answer ends the request
  return left;
}

static int forward_to_all(int i, char* buf, int held) {
  int clients = 0, transient_all = 1, least_sent = held;
  for (int j = first_ring_socket(); j < socket_limit(); ++j) {
    if (SocketType[j] != kConnection || !sst[j].flag || TcpPortIdx[j] != i + 1) continue;
    ++clients;
    bool transient;
    int sent = send_held(j, buf, held, &transient);
    if (!transient) transient_all = 0;
    if (!transient) least_sent = std::min(least_sent, sent);
  }
  // Without a client the bytes are dropped, so one connecting later does not receive old data.
  if (clients == 0) return 0;
  // No client took anything, so keeping it all for a retry cannot send a byte twice.
  if (transient_all) return held;
  // With one client a partial send keeps the rest; with several, what the
  // slowest took decides, so no client receives a byte twice.
  return clients == 1 ? keep_tail(buf, held, least_sent) : 0;
}

void ScanComPortData() {
  for (int i = 0; i < std::min<int>(port_no, kMaxPorts); ++i) {
    if (!_ComEnableStatus[i] || !ComPortOpen[i] || !ResponseFromComport[i]) continue;
    char* buf = ResponseFromComport[i];
    int held = ResponseIdx[i];
    // When the buffer is at its limit nothing more is read, and further input stays with the port
    // driver until a send makes room.
    int room = MaxComToTcpSize[i] - held;
    if (room > 0) {
      int n = _ReadCom_[i + 1](buf + held, room);
      if (n > 0) {
        held += n;
        start_watch(&swDataDelay[i]);
      }
    }
    if (held == 0) continue;
    if (OpMode != 0 && CurComPortSocket[i] < 0)
      held = 0;  // no request is being served
    else if (TalmForwardDue(i, held))
      held = OpMode == 1 ? forward_to_owner(i, buf, held) : forward_to_all(i, buf, held);
    ResponseIdx[i] = int16_t(held);
  }
}

void SendMsrStatus(int s, int port, int value) {
  TalmEchoHead(s, 37);
  // Port 10 with value 0xB0 is reported as MSRA=B0.
  TcpPrint(s, 0, "MSR%c=%02X", TalmPortChar(port), value & 0xFF);
  TalmEchoTail(s);
}

void DoCheckUartMsr() {
  for (int p = 1; p <= std::min<int>(port_no, kMaxPorts); ++p) {
    volatile int16_t* changed = _MsrChanged[p];
    if (!changed || !*changed) continue;
    *changed = 0;
    // The flag is cleared before the value is read, so a change flagged in between is reported on
    // the next pass instead of being lost.
    int value = _CurMsr[p] ? *_CurMsr[p] : 0;
    for (int s = first_ring_socket(); s < socket_limit(); ++s)
      if (SocketType[s] == kConnection && TcpPortIdx[s] == 0 && sst[s].flag) SendMsrStatus(s, p, value);
  }
}
