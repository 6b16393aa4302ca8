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
constexpr int kSoRcvTimeo = 0x1006;  // int32 ms: how long a blocking recv waits; 0 the kit's default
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
// The connection's state (ConnState); a connect under way is checked first.
// A connect that failed leaves CS_OPEN. -1 for a bad socket.
int getsockstate(int s);

uint16_t htons(uint16_t v);
uint32_t htonl(uint32_t v);
uint16_t ntohs(uint16_t v);
uint32_t ntohl(uint32_t v);
uint32_t inet_addr(const char* text);  // network byte order; kInaddrBroadcast when malformed

// --- records that the firmware's own code touches -------------------------
struct NetMessage;

// One packet buffer of 1536 bytes: a 20-byte head, then the Ethernet frame.
constexpr int kMsgSize = 1536;
constexpr int kMsgHead = 20;                       // room in front of the frame
constexpr int kMsgMaxFrame = kMsgSize - kMsgHead;  // 1516: frame without CRC
struct NetMessage {
  NetMessage* next;  // free list and queues
  uint32_t tstamp;
  uint16_t mlen;  // kMsgHead + frame length
  uint8_t netno;  // interface number
  uint8_t state;  // see kMsg*; in a received message the frame offset (20)
  uint8_t conno;  // owning connection
  uint8_t rsv;
  uint16_t tag;  // see kTag*
  uint8_t frame[kMsgMaxFrame];
};
static_assert(sizeof(NetMessage) == kMsgSize);
static_assert(__builtin_offsetof(NetMessage, frame) == kMsgHead);

// State byte of a message handed to the driver: the interface number while it
// waits in the transmit queue, then kMsgSent; kMsgFree on the free list.
constexpr uint8_t kMsgSent = 253;
constexpr uint8_t kMsgFree = 255;
// Tag word: who holds a buffer.
constexpr uint16_t kTagFree = 0x7676;     // on the free list
constexpr uint16_t kTagInUse = 0x7575;    // taken
constexpr uint16_t kTagRetx = 0x7474;     // sent segment kept for retransmission
constexpr uint16_t kTagRelease = 0x7373;  // released by the driver once transmitted

// A kit module or the driver slot. Entries a module lacks are null.
struct ProtocolTable {
  char name[10];
  int (*init)(int netno, const char* param, void* unused);
  int (*shut)(int netno);  // for a transport module: its per-connection step, with the connection number
  int (*screen)(NetMessage* m);
  int (*open)(int conno, int flags);
  int (*close)(int conno);
  int (*read)(int conno);
  int (*write)(int conno, NetMessage* m);
  int (*ioctl)(void* handle, int request, void* arg);
  uint16_t id;      // EtherType (network order), IP protocol number, 0 for the driver slot
  uint8_t hdrsize;  // header length; for the driver slot the room in front of the frame
};

// Results of a link module's screen entry (NetTask acts on them).
constexpr int kScreenRelease = -1;  // NetTask releases the message
constexpr int kScreenKept = -2;     // the kit holds it and releases it itself
// A result 0..kSockets-1 appends the message to that connection's rxq.

struct ConnBlock {
  uint8_t use;    // 0 free
  uint8_t state;  // ConnState
  int16_t rsv;
  int32_t timeout;  // ms
  uint8_t netno;
  const ProtocolTable* proto;  // transport module; NetTask calls its shut entry each pass
  NetMessage* rxq;             // received segments waiting for the connection's protocol
  NetMessage* retxq;           // sent segments kept for retransmission
};
// TCP state numbers of the records: a socket not yet connected is CLOSED.
enum ConnState : uint8_t { CS_FREE = 0, CS_ESTABLISHED = 1, CS_OPEN = 7, CS_CONNECTING = 8, CS_LISTEN = 16 };
extern ConnBlock connblo[kSockets];

constexpr int kNetRingSize = 16;  // receive ring and transmit queue
struct NetInterface {
  int16_t state;  // 1 open, -1 closed or busy inside NetTask, -2 stopped
  const ProtocolTable* link;
  const ProtocolTable* driver;
  const ProtocolTable* extra;
  uint8_t confix;  // the interface's local row in netconf
  uint8_t busy;    // cleared by the driver's chip init
  uint32_t timeout;
  NetMessage* rx_ring[kNetRingSize];  // filled by the driver's interrupt
  int16_t rx_read;                    // advanced by NetTask
  int16_t rx_write;                   // advanced by the driver
  int16_t irno;                       // interrupt input index
  int16_t port;                       // controller's index port
  uint8_t hwaddr[6];
  NetMessage* tx_queue[kNetRingSize];
  int16_t tx_read, tx_write;
  uint8_t dhcp_server[4];  // 0: no lease held
  uint32_t lease_time;     // ms
  uint32_t renew_time;     // T1, ms
  uint32_t lease_start;
  uint32_t lost_rx;  // received frames lost for want of a ring slot or a buffer
  uint32_t lost_tx;  // frames refused because the transmit queue was full
};
extern NetInterface nets[1];

// The program's static host rows, from which Ninit builds netconf.
struct NetDataRow {
  const char* name;
  const char* alias;
  uint8_t mask[4];  // network byte order
  uint8_t ip[4];
  uint8_t eth[6];
  uint8_t flags;  // kRowSkipped, kRowGateway
  const ProtocolTable* link;
  const ProtocolTable* driver;
  const ProtocolTable* extra;
  const char* params;  // handed to the driver's init
};
constexpr uint8_t kRowSkipped = 0x01;
constexpr uint8_t kRowGateway = 0x08;

constexpr int kNetConfRows = 20;
constexpr uint8_t kConfLocal = 0x10;  // netconf flag: the local host
constexpr uint8_t kConfValid = 4;     // valid byte of a configured row
struct NetConfEntry {
  char name[9];
  char alias[9];
  uint8_t mask[4];
  uint8_t ip[4];
  uint8_t eth[6];
  uint8_t flags;  // bit 0 static, kConfLocal
  uint8_t valid;  // kConfValid when configured
  uint8_t netno;
  uint8_t arp_state;     // 1 learned
  uint8_t pending_mark;  // 251: the waiting frame is not released when given up
  NetMessage* pending;   // frame waiting for this row's address (its tstamp: since when)
  uint32_t tstamp;       // when the address was learned
};
extern NetConfEntry netconf[kNetConfRows];

// The kit's modules in the host rows: the Ethernet link module, and the extra
// table that does nothing.
extern const ProtocolTable ussEthernetTable;
extern const ProtocolTable ussNullTable;
// Ninit's first step: netconf from netdata.
void build_netconf();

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
kit::NetMessage* Ngetbuf();  // null when the free list is empty; tag kTagInUse
void Nrelbuf(kit::NetMessage* m);
uint32_t TimeMS();
void SetTimeMS(uint32_t ms);
uint32_t GetTimeTicks();     // the board's millisecond count: time stamps of netconf's ARP rows
extern uint16_t portnumber;  // the last ephemeral port handed out
void NetTask(int netno);
int Portinit(const char* name);
int Portterm(const char* name);
extern kit::NetDataRow netdata[];
extern int16_t confsiz;
extern char localhostname[32];
extern const kit::ProtocolTable ussNE2000Table;  // the Ethernet driver slot
