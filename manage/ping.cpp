// The gateway ping: a few ICMP echo requests to the gateway after start-up,
// one at a time, so that the gateway and the switches learn the module.
#include "manage/ping.h"

#include <cstring>

#include "net/hosttable.h"
#include "platform/kit/kit.h"
#include "server/talm.h"

int16_t PingCnt;
int16_t PingState;
int16_t PingSocket = -1;
uint32_t PingSeqCounter;
uint32_t PingSendTicks;
uint8_t PingRequest[40];
uint8_t PingReplyBuf[328];

namespace {

constexpr int kIcmpProtocol = 5;
constexpr uint32_t kReplyWaitMs = 300;
constexpr uint32_t kPeriodMs = 1000;
constexpr uint8_t kPattern[16] = {0x12, 0x34, 0x56, 0x78, 0x78, 0x56, 0x34, 0x12,
                                  0x89, 0xAB, 0xCD, 0xEF, 0xEF, 0xCD, 0xAB, 0x89};

// The unsigned difference stays right when the tick counter wraps.
uint32_t Since(uint32_t t) { return CurrentLoopTimeTicks - t; }

void Pause(int16_t count) {
  PingState = 2;
  PingSendTicks = CurrentLoopTimeTicks;
  if (count) PingCnt = count;
}

bool OpenSocket() {
  int s = socket(kAfInet, kSockDgram, kIcmpProtocol);
  // PingState stays 0, so the next step tries again.
  if (s < 0) return false;
  PingSocket = int16_t(s);
  sockaddr_in to{};
  to.sin_family = kAfInet;
  to.sin_port = 0;
  if (NetGateway) std::memcpy(&to.sin_addr.s_addr, NetGateway->ip, 4);
  // A failed connect leaves one pause to run: it ends with a count of 0, which closes the socket
  // and stops the ping. OpenSocket still returns true, and DoPing sees from PingState that nothing
  // may be sent.
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Pause(1);
  return true;
}

void SendRequest() {
  std::memset(PingRequest, 0, sizeof PingRequest);
  PingRequest[0] = 8;
  PingRequest[4] = 0x52;
  PingRequest[5] = 0xA5;
  // The low 16 bits of the counter, sent high byte first: 258 goes out as 1, 2.
  uint16_t seq = uint16_t(PingSeqCounter++);
  PingRequest[6] = uint8_t(seq >> 8);
  PingRequest[7] = uint8_t(seq);
  std::memcpy(PingRequest + 8, kPattern, sizeof kPattern);
  send(PingSocket, reinterpret_cast<const char*>(PingRequest), sizeof PingRequest, 0);
  PingState = 1;
  PingSendTicks = CurrentLoopTimeTicks;
}

bool DataWaiting() {
  fd_set r;
  FD_ZERO(&r);
  FD_SET(PingSocket, &r);
  // A zero time-out makes this a poll, so the step does not hold up the main loop.
  timeval zero{0, 0};
  return selectsocket(PingSocket + 1, &r, nullptr, nullptr, &zero) > 0 && FD_ISSET(PingSocket, &r);
}

void Wait() {
  if (!DataWaiting()) {
    if (Since(PingSendTicks) > kReplyWaitMs) PingState = 2;
    return;
  }
  int n = recv(PingSocket, reinterpret_cast<char*>(PingReplyBuf), sizeof PingReplyBuf, 0);
  if (n <= 0) {
    PingState = 2;
  } else if (PingReplyBuf[0] == 8) {
    // The state and the send time stay as they are, so the wait for the module's own reply goes
    // on.
    PingReplyBuf[0] = 0;  // the gateway's own echo request: answer it
    send(PingSocket, reinterpret_cast<const char*>(PingReplyBuf), n, 0);
  } else if (PingReplyBuf[0] == 0) {
    PingState = 2;
  }
}

void EndPause() {
  // The period runs from the last send, not from the reply. The socket serves the whole series and
  // is closed after the last pause.
  if (Since(PingSendTicks) <= kPeriodMs) return;
  PingState = 0;
  if (--PingCnt > 0) return;
  closesocket(PingSocket);
  PingSocket = -1;
  bPingGateway = 0;
}

}  // namespace

void DoPing() {
  if (PingCnt == 0) return;
  switch (PingState) {
    case 0:
      if (PingSocket < 0 && !OpenSocket()) return;
      if (PingState == 0) SendRequest();
      break;
    case 1:
      Wait();
      break;
    default:
      EndPause();
      break;
  }
}
