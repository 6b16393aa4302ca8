// The DHCP client: the interface's start and stop hooks, the lease renewal
// and the DNS servers of the last lease.
#pragma once

#include <cstdint>

// The hooks Portinit and Portterm call when set (Install_DHCP sets them).
extern int (*__DHCPget)(int netno, uint32_t lease);
extern int (*__DHCPrelease)(int netno);
// Address, mask and router of the last acknowledgement (network order).
extern uint8_t NewIP[4], NewMask[4], NewGateway[4];
extern char DHCP_HostName[32];           // option 12; empty: the default name
extern int16_t bDhcpUseDefaultHostName;  // 1: "<alias>_xx:xx:xx" when no name is set
extern char DnsIp[2][16];
extern int16_t DnsIpNo;
extern uint32_t DhcpLeaseTime;  // the lease asked for, seconds (0: none)

void Install_DHCP();
int DHCPget(int netno, uint32_t lease_seconds);
int DHCPrelease(int netno);
void ResetDomainNameServer();
int AddDomainNameServer(const char* text);
