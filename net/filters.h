// Receive filters of the Ethernet driver: the broadcast check, the source-MAC
// list, the IPv4 source filter and the UDP port list, decided on the first 42
// bytes of a frame.
#pragma once

#include <cstdint>

struct IpFilterEntry {
  int16_t kind;  // kIpFilterHost, kIpFilterRange, kIpFilterSubnet
  uint8_t first[4];
  uint8_t second[4];
} __attribute__((packed));
static_assert(sizeof(IpFilterEntry) == 10);

constexpr int16_t kIpFilterHost = 1, kIpFilterRange = 2, kIpFilterSubnet = 3;
constexpr int kFrameHead = 42;

extern IpFilterEntry IpFilterTable[10];
extern int16_t IpFilterNumber;
extern uint8_t MasterIp[4];
extern uint8_t MacFilterTable[8][6];
extern int16_t MacFilterNumber;
extern uint16_t UdpPortFilterTable[10];  // network byte order
extern int16_t UdpPortFilterNumber;
extern uint8_t FilterLocalIp[4];
extern int16_t bInDHCP;
extern int16_t bDhcpWaiting;  // the housekeeping's DHCP exchange waits for replies

int CheckBroadcastPacket(int netno, const uint8_t* head);
int CheckMacFilter(int netno, const uint8_t* head);
int CheckIpFilter(int netno, const uint8_t* head);

int IpFilter_Add(const uint8_t* a, const uint8_t* b);
int IpFilter_Delete(const uint8_t* a, const uint8_t* b);
int IpFilter_DeleteByIdx(int n);
int IpFilter_GetFilter(int n, IpFilterEntry* dst);
int IpFilter_GetFilterNumber();
void IpFilter_ClearAll();
int AddUdpPortFilter(uint16_t port);
int DeleteUdpPortFilter(uint16_t port);
int AddMacFilter(const uint8_t* mac);
int DeleteMacFilter(const uint8_t* mac);
void __GetHostGatewayIP();
