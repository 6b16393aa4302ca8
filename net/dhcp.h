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
// The blocking exchange of the interface's start; a lease kept across a
// restart of the stack goes back into the host rows.
int DHCPget(int netno, uint32_t lease_seconds);
// One step of the lease's upkeep (the housekeeping timer's); never waits.
// Renews from T1 on, tries a failed renewal again a minute later and keeps
// the lease until it ends (or its server refuses it); then seeks a new one
// the same way. 0: nothing to
// report; > 0: acknowledged (its length); < 0: an exchange failed, or the
// lease ran out (-12).
int DHCPupkeep(int netno, uint32_t lease_seconds);
// The interface starts again: an exchange of the upkeep lost its socket.
void DHCPinterfaceStarted();
int DHCPrelease(int netno);
void ResetDomainNameServer();
int AddDomainNameServer(const char* text);
