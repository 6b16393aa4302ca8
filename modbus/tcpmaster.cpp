// Modbus/TCP master: up to eight outgoing connections, each opened on demand
// and kept between transactions. A transaction sends its request in one call
// and collects the reply in later calls with short receive waits.
#include <cstring>

#include "board/lib.h"
#include "modbus/master.h"
#include "modbus/modbus.h"
#include "platform/kit/kit.h"

// Runs one request at a time on each outgoing Modbus/TCP connection, with the connection's state
// spread over parallel arrays under one index. ModbusTCP_Init stores the settings;
// ModbusTCP_Master2Slave then connects if needed, sends on the first call and collects the reply
// when called again with the same arguments. replyFill carries a partly received reply from call
// to call. A failure in the exchange closes the socket through ModbusTCP_Recover, and a later call
// reconnects once the interval has passed.
int16_t iMT_Connect[kTcpMasterConnections];
// A negative value means no open socket, so zero initialisation would not do: 0 counts as a valid
// socket.
int16_t iMT_Socket_Ready[kTcpMasterConnections] = {-1, -1, -1, -1, -1, -1, -1, -1};
int16_t iMT_ActionStatus[kTcpMasterConnections];
char cMT_IP_Addr[kTcpMasterConnections][16];
uint16_t iMT_TCP_Port[kTcpMasterConnections];
uint32_t lMT_Connect_Timeout[kTcpMasterConnections];
uint32_t lMT_ReConnect_Time_Interval[kTcpMasterConnections];
uint32_t lMT_Start_Time_Connect[kTcpMasterConnections];
uint32_t lMT_TimeTick_SendTCP[kTcpMasterConnections];
uint32_t lMT_Response_Timeout[kTcpMasterConnections];
uint8_t gcNetID_TCP[kTcpMasterConnections];
uint8_t gcFunction_TCP[kTcpMasterConnections];
int16_t giLocalMemoryBaseAddress_TCP[kTcpMasterConnections];
int16_t giRemoteMemoryBaseAddress_TCP[kTcpMasterConnections];
int16_t giIOCount_TCP[kTcpMasterConnections];
int16_t iMT_Connected;

namespace {

enum : int16_t { kIdle = 0, kWaiting = 1 };
enum : int16_t {
  kWaitingReply = 2,
  kConnectFailed = -1,
  kNotYet = -2,
  kSendFailed = -3,
  kNoReply = -4,
  kReceiveFailed = -5,
  kNotInitialised = -6,
  kNotAccepted = -7,  // the function code or local range of the request is not accepted
};

constexpr int kReplySize = 300;
// Covers the transaction, protocol and length fields. The unit ID that follows is already counted
// by the length field.
constexpr int kMbapHeader = 6;
constexpr int kTransactionId = 0x0102;
constexpr uint32_t kReceiveWaitMs = 2;
constexpr int kPduCap = 253;

// The spare byte takes the zero that ModbusTCP_Receive writes behind the data, even when a reply
// fills all 300 bytes.
uint8_t replyBuffer[kTcpMasterConnections][kReplySize + 1];
int replyFill[kTcpMasterConnections];

bool validIndex(int16_t i) { return i >= 0 && i < kTcpMasterConnections; }

void masterConnectionClosed() {
  // Keeps the count from going below zero and calls ConnectionClosed only for a connection that
  // was counted. Callers run this before closesocket, and only while the slot holds a socket.
  if (iMT_Connected <= 0) return;
  --iMT_Connected;
  ConnectionClosed();
}

void trace(const char* title, const uint8_t* p, int n) {
  if (iDebugPort == 0) return;
  printCom(iDebugPort, title, n);
  for (int i = 0; i < n; ++i) printCom(iDebugPort, "[%02X] ", p[i]);
  printCom(iDebugPort, "\n\r");
}

// The response timeout is not compared: the one given when the request was sent stays in force.
bool samePending(int16_t i, uint8_t id, uint8_t function, int16_t local, int16_t remote, int16_t count) {
  return gcNetID_TCP[i] == id && gcFunction_TCP[i] == function && giLocalMemoryBaseAddress_TCP[i] == local &&
         giRemoteMemoryBaseAddress_TCP[i] == remote && giIOCount_TCP[i] == count;
}

void record(int16_t i, uint8_t id, uint8_t function, int16_t local, int16_t remote, int16_t count) {
  gcNetID_TCP[i] = id;
  gcFunction_TCP[i] = function;
  giLocalMemoryBaseAddress_TCP[i] = local;
  giRemoteMemoryBaseAddress_TCP[i] = remote;
  giIOCount_TCP[i] = count;
}

int16_t failWith(int16_t i, int16_t code) {
  ModbusTCP_Recover(i);
  return code;
}

int16_t connectSlave(int16_t i) {
  int s = ModbusTCP_Connect(cMT_IP_Addr[i], iMT_TCP_Port[i], lMT_Connect_Timeout[i]);
  // Set after the attempt, whether it worked or not, so the reconnect interval does not include
  // the time spent connecting.
  lMT_Start_Time_Connect[i] = GetTimeTicks();
  iMT_Socket_Ready[i] = static_cast<int16_t>(s);
  return s < 0 ? kConnectFailed : 0;
}

int16_t sendRequest(int16_t i, uint8_t id, uint8_t function, int16_t local, int16_t remote, int16_t count,
                    uint32_t responseTimeout) {
  uint8_t frame[7 + kPduCap];
  int n = BuildMasterPdu(frame + 7, kPduCap, function, local, remote, count);
  // Nothing has been recorded or sent yet, so a refused request leaves the connection open and
  // idle.
  if (n < 0) return kNotAccepted;
  record(i, id, function, local, remote, count);
  frame[0] = kTransactionId >> 8;
  frame[1] = kTransactionId & 0xFF;
  frame[2] = frame[3] = 0;
  // The length counts the unit ID and the PDU: a PDU of 5 bytes gives a length of 6 and a frame of
  // 12 bytes.
  frame[4] = static_cast<uint8_t>((n + 1) >> 8);
  frame[5] = static_cast<uint8_t>(n + 1);
  frame[6] = id;
  int total = 7 + n;
  if (send(iMT_Socket_Ready[i], reinterpret_cast<const char*>(frame), total, 0) <= 0) {
    iMT_ActionStatus[i] = kIdle;
    return failWith(i, kSendFailed);
  }
  lMT_TimeTick_SendTCP[i] = GetTimeTicks();
  lMT_Response_Timeout[i] = responseTimeout;
  iMT_ActionStatus[i] = kWaiting;
  replyFill[i] = 0;
  trace("MTCP Master ==>:\n\r    ", frame, total);
  return kMasterPending;
}

// Bytes the reply needs in all, known once its header is in; 0 before that,
// -1 when the header's length cannot be a reply.
int replyLength(const uint8_t* r, int fill) {
  if (fill < kMbapHeader) return 0;
  int len = (r[4] << 8) | r[5];
  // At least three bytes must follow the header (unit ID, function and one more), so finishReply
  // can read r[8]. The upper limit keeps the reply inside replyBuffer.
  if (len < 3 || kMbapHeader + len > kReplySize) return -1;
  return kMbapHeader + len;
}

// Checks a whole reply against the pending request and stores a read's data.
int16_t finishReply(int16_t i, const uint8_t* r, int total) {
  // Idle before any check, so whatever the outcome, the next call sends a new request.
  iMT_ActionStatus[i] = kIdle;
  uint8_t function = gcFunction_TCP[i];
  // Only the function's remainder by 100 is compared with the reply, so function 103 expects code
  // 3 on the wire. A mismatch drops the connection, as later bytes could no longer be matched to a
  // request.
  if (((r[0] << 8) | r[1]) != kTransactionId || r[2] != 0 || r[3] != 0 || r[6] != gcNetID_TCP[i] ||
      (r[7] & 0x7F) != function % 100)
    return failWith(i, kReceiveFailed);
  // A well-formed exception reply has exactly 9 bytes and passes its code on; the connection stays
  // open.
  if (r[7] & 0x80) return total == 9 && r[8] != 0 ? r[8] : failWith(i, kReceiveFailed);
  int expected = MasterReadByteCount(function, giIOCount_TCP[i]);
  // A negative count means there is no data to store, so the matching function code is enough.
  if (expected < 0) return kMasterOk;
  // Reading two registers expects 4 data bytes, so r[8] must be 4 and the whole reply 13 bytes
  // long.
  if (expected == 0 || r[8] != expected || total != 9 + expected) return failWith(i, kReceiveFailed);
  StoreMasterReply(function, giLocalMemoryBaseAddress_TCP[i], giIOCount_TCP[i], r + 9);
  return kMasterOk;
}

// Reads what has come of the reply; a reply is whole by its MBAP length,
// however the slave's segments split it.
int16_t collectReply(int16_t i) {
  uint8_t* r = replyBuffer[i];
  // Taken once, before receiving: even after the time-out, data that has already arrived is still
  // read, and kNoReply follows only when a receive finds nothing.
  bool late = GetTimeTicks() - lMT_TimeTick_SendTCP[i] > lMT_Response_Timeout[i];
  for (;;) {
    int total = replyLength(r, replyFill[i]);
    if (total < 0) {
      iMT_ActionStatus[i] = kIdle;
      return failWith(i, kReceiveFailed);
    }
    if (total > 0 && replyFill[i] == total) return finishReply(i, r, total);
    // Asks first for the rest of the header, then for the rest of this reply and no more. That
    // keeps the write within the buffer and leaves bytes after the reply in the socket.
    int want = total > 0 ? total - replyFill[i] : kMbapHeader - replyFill[i];
    int n = ModbusTCP_Receive(iMT_Socket_Ready[i], reinterpret_cast<char*>(r + replyFill[i]), want, kReceiveWaitMs);
    if (n == NE_TIMEDOUT && !late) return kWaitingReply;
    if (n <= 0) {  // the time-out has passed, an error, or the slave closed the connection
      iMT_ActionStatus[i] = kIdle;
      return failWith(i, n == NE_TIMEDOUT ? kNoReply : kReceiveFailed);
    }
    trace("MTCP Master <== %d bytes:\n\r    ", r + replyFill[i], n);
    replyFill[i] += n;
  }
}

void pollStack() { NetTask(0); }

}  // namespace

int16_t ModbusTCP_Init(int16_t index, const char* ip, uint16_t port, uint32_t connectTimeout,
                       uint32_t reconnectInterval) {
  if (!validIndex(index) || ip == nullptr || std::strlen(ip) >= sizeof cMT_IP_Addr[0]) return -1;
  // A slot already in use keeps its old settings; ModbusTCP_Close must free it before another
  // address can be set.
  if (iMT_Connect[index]) return 0;
  std::strcpy(cMT_IP_Addr[index], ip);
  iMT_TCP_Port[index] = port;
  lMT_Connect_Timeout[index] = connectTimeout;
  lMT_ReConnect_Time_Interval[index] = reconnectInterval;
  iMT_Connect[index] = 1;
  iMT_ActionStatus[index] = kIdle;
  // Backdated past the interval so that the first transaction may connect at once: with an
  // interval of 5000 the elapsed time already reads 5100.
  lMT_Start_Time_Connect[index] = GetTimeTicks() - reconnectInterval - 100;
  // The result reports an open socket, so a newly set up slot returns -1 although its settings are
  // stored; connecting is left to ModbusTCP_Master2Slave.
  return iMT_Socket_Ready[index] < 0 ? -1 : 0;
}

int16_t ModbusTCP_Master2Slave(int16_t index, uint8_t id, uint8_t function, int16_t local, int16_t remote,
                               int16_t count, uint32_t responseTimeout) {
  RefreshWDT();
  if (!validIndex(index) || !iMT_Connect[index]) return kNotInitialised;
  if (iMT_Socket_Ready[index] < 0) {
    if (GetTimeTicks() - lMT_Start_Time_Connect[index] <= lMT_ReConnect_Time_Interval[index]) return kNotYet;
    // Blocks for up to the connect timeout; on success the request goes out in this same call.
    if (connectSlave(index) < 0) return kConnectFailed;
  }
  if (iMT_ActionStatus[index] == kIdle) return sendRequest(index, id, function, local, remote, count, responseTimeout);
  // A different request leaves the pending one untouched; its caller has to finish it before this
  // slot can send another.
  if (!samePending(index, id, function, local, remote, count)) return kMasterOtherRequest;
  return collectReply(index);
}

int16_t ModbusTCP_Close(int16_t index) {
  if (!validIndex(index)) return 0;
  if (iMT_Socket_Ready[index] >= 0) {
    masterConnectionClosed();
    closesocket(iMT_Socket_Ready[index]);
  }
  iMT_Connect[index] = 0;
  iMT_Socket_Ready[index] = -1;
  iMT_ActionStatus[index] = kIdle;
  // Gives the network stack a few turns to work on the close before returning.
  for (int k = 0; k < 3; ++k) {
    pollStack();
    Delay(1);
  }
  return 0;
}

int ModbusTCP_Connect(const char* ip, uint16_t port, uint32_t timeout) {
  uint32_t address = inet_addr(ip);
  if (address == kInaddrBroadcast) return -1;
  int s = socket(kAfInet, kSockStream, 0);
  if (s < 0) return -1;
  pollStack();
  sockaddr_in to{};
  to.sin_family = kAfInet;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(port);
  pollStack();
  long on = 1;
  int32_t noWait = 0;
  // Non-blocking, so that connect returns at once and the loop below can enforce the timeout while
  // it serves the watchdog and the stack.
  ioctlsocket(s, kFionbio, &on);
  setsockopt(s, kSolSocket, kSoRcvTimeo, reinterpret_cast<const char*>(&noWait), sizeof noWait);
  ET_TOUT = 600;
  bool connected = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  if (!connected && errno == NE_INPROGRESS) {
    uint32_t start = GetTimeTicks();
    while (GetTimeTicks() - start < timeout) {
      RefreshWDT();
      pollStack();
      int state = getsockstate(s);
      if (state == CS_ESTABLISHED) {
        ET_TOUT = 300;
        connected = true;
        break;
      }
      // Any state other than connecting or established ends the wait early instead of using up the
      // timeout.
      if (state != CS_CONNECTING) break;  // refused or unreachable
    }
  }
  if (!connected) {
    closesocket(s);
    return -1;
  }
  // Counted only on success; from here the caller owns the socket, while the failure paths have
  // closed it already.
  ++iMT_Connected;
  ++SocketConnected;
  return s;
}

// Puts the socket back into blocking mode with a receive time-out, since ModbusTCP_Connect left it
// non-blocking. The buffer needs size + 1 bytes for the closing zero. Returns 0 when the peer has
// closed the connection and errno on failure.
int ModbusTCP_Receive(int socket, char* buffer, int size, uint32_t timeout) {
  long off = 0;
  int32_t ms = static_cast<int32_t>(timeout);
  ioctlsocket(socket, kFionbio, &off);
  setsockopt(socket, kSolSocket, kSoRcvTimeo, reinterpret_cast<const char*>(&ms), sizeof ms);
  int n = recv(socket, buffer, size, 0);
  if (n < 0) return errno;
  buffer[n] = 0;
  return n;
}

// Unlike ModbusTCP_Close, it keeps the slot's settings, so the next transactions can reconnect.
// Restarting the clock makes them wait for the full interval first, and any partial reply is
// dropped.
int16_t ModbusTCP_Recover(int16_t index) {
  if (!validIndex(index)) return 0;
  if (iMT_Socket_Ready[index] >= 0) {
    masterConnectionClosed();
    closesocket(iMT_Socket_Ready[index]);
  }
  iMT_Socket_Ready[index] = -1;
  iMT_ActionStatus[index] = kIdle;
  replyFill[index] = 0;
  lMT_Start_Time_Connect[index] = GetTimeTicks();
  return 0;
}

// Slots without a socket are passed over, because recovering them would restart their reconnect
// wait.
void ModbusTCP_ResetConnections() {
  for (int16_t i = 0; i < kTcpMasterConnections; ++i)
    if (iMT_Socket_Ready[i] >= 0) ModbusTCP_Recover(i);
}
