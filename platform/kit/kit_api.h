// The TCP/IP kit on host sockets: its socket calls, records, tunables and
// error numbers, and the hooks it takes from the program. Board-side code
// includes this header; the firmware includes platform/kit/kit.h, which adds
// the kit's errno and fd_set names on top of it.
#pragma once

#include <sys/time.h>

#include <cstdint>

// Optimised builds make these macros of the C library's <netinet/in.h> when it
// was included first; the kit's are functions.
#undef htons
#undef htonl
#undef ntohs
#undef ntohl

namespace kit {

constexpr int kSockets = 32;

// Error numbers left in the kit's errno by a failed call.
enum : int {
  NE_NOROUTE = -11,     // no route to the destination
  NE_TIMEDOUT = -12,    // a wait ran out
  NE_NOBUF = -15,       // no free buffer, socket or queue slot
  NE_BADSOCK = -16,     // bad socket, or the connection is gone
  NE_WOULDBLOCK = -18,  // a non-blocking call would wait
  NE_INPROGRESS = -77,  // a non-blocking connect is under way
};

// Address families, socket types, options and ioctl commands (named apart
// from the host's macros).
constexpr int kAfInet = 2;
constexpr int kSockStream = 1;
constexpr int kSockDgram = 2;
constexpr int kSolSocket = 0xFFFF;
constexpr int kSoBroadcast = 32;
constexpr long kFionbio = 126;
constexpr long kFionread = 127;
constexpr uint32_t kInaddrAny = 0;
constexpr uint32_t kInaddrBroadcast = 0xFFFFFFFF;

struct in_addr {
  uint32_t s_addr;  // network byte order
};
struct sockaddr {
  uint16_t sa_family;
  char sa_data[14];
};
struct sockaddr_in {
  uint16_t sin_family;
  uint16_t sin_port;  // network byte order
  in_addr sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

// The kit's select set: bit s % 8 of byte s / 8 for socket s.
struct fd_set {
  uint8_t bits[kSockets / 8];
};
void fd_zero(fd_set* set);
void fd_setbit(int s, fd_set* set);
void fd_clrbit(int s, fd_set* set);
int fd_isset(int s, const fd_set* set);

extern int kit_errno;

// --- start and stop -----------------------------------------------------------
int Ninit();  // a start without Nterm restarts the kit, its sockets closed first
int Nterm();

// --- socket calls: -1 on failure with the error number in kit_errno --------
int socket(int family, int type, int protocol);
int bind(int s, const sockaddr* addr, int len);
int listen(int s, int backlog);
int accept(int s, sockaddr* addr, int* len);
int connect(int s, const sockaddr* addr, int len);
int recv(int s, char* buf, int len, int flags);
int recvfrom(int s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
int send(int s, const char* buf, int len, int flags);
int sendto(int s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int selectsocket(int n, fd_set* rfds, fd_set* wfds, fd_set* efds, const timeval* limit);
int closesocket(int s);
int shutdown(int s, int how);
int setsockopt(int s, int level, int option, const char* value, int len);
int ioctlsocket(int s, long cmd, long* arg);

uint16_t htons(uint16_t v);
uint32_t htonl(uint32_t v);
uint16_t ntohs(uint16_t v);
uint32_t ntohl(uint32_t v);
uint32_t inet_addr(const char* text);  // network byte order; kInaddrBroadcast when malformed

// --- records that the firmware's own code touches -------------------------
struct ConnBlock {
  uint8_t use;    // 0 free
  uint8_t state;  // ConnState
  int16_t rsv;
  int32_t timeout;  // ms
};
// TCP state numbers of the records: a socket not yet connected is CLOSED.
enum ConnState : uint8_t { CS_FREE = 0, CS_ESTABLISHED = 1, CS_OPEN = 7, CS_CONNECTING = 8, CS_LISTEN = 16 };
extern ConnBlock connblo[kSockets];

struct NetInterface {
  int16_t state;  // 1 open, -1 closed or busy inside NetTask, -2 stopped
  uint32_t timeout;
  int16_t irno;
  int16_t port;
  uint8_t hwaddr[6];
  uint8_t dhcp_server[4];  // 0: no lease held
  uint32_t lease_time;     // ms
  uint32_t renew_time;     // T1, ms
  uint32_t lease_start;
  uint32_t lost_rx;
  uint32_t lost_tx;
  uint8_t rx_read, rx_write;  // receive ring indices, modulo 16
  uint8_t tx_read, tx_write;  // transmit queue indices, modulo 16
  uint8_t busy;               // the driver is inside a transmit
};
extern NetInterface nets[1];

// --- tunables -----------------------------------------------------------------
extern int32_t ACKDELAY;
extern int32_t MAXCDEL;
extern int32_t MINTXTOUT;
extern int32_t MAXTXTOUT;
extern int32_t INIT_TXVAR;
extern int16_t RETX_THR_R2;
extern int32_t TcpKeepAliveTime;
extern int32_t ET_TOUT;
#pragma push_macro("IP_TTL")
#undef IP_TTL
extern uint8_t IP_TTL;
#pragma pop_macro("IP_TTL")
extern int32_t ARP_timeout;
extern int16_t bWDT;
extern int16_t bNeedCalulateIpChecksum;
extern int16_t bNeedCalulateTcpChecksum;
extern int16_t bNeedCalulateUdpChecksum;

// --- board side: fault injection for tests --------------------------------------
namespace test {
enum class Call { Socket, Bind, Listen, Accept, Send, Recv, Ninit };
// The nth next call (1 = the next one) of `call` fails with `error`.
void fail(Call call, int nth, int error);
void clear_faults();
// Host descriptor behind kit socket s, -1 when free.
int host_fd(int s);
}  // namespace test

}  // namespace kit

// --- taken from the program -----------------------------------------------------
int Nclkinit();
void Nclkterm();
int Ninitsupp();
void Ninitbuf(int size, int count);
uint32_t TimeMS();
void NetTask(int netno);
int Portinit(const char* name);
int Portterm(const char* name);
