// The host table and the module's network identity: the kit's static host
// rows (gateway, local host) filled from the settings and the EEPROM before
// every stack start.
#pragma once

#include <cstdint>

#include "settings/eepsettings.h"

struct NetDataRow {
  const char* name;
  const char* alias;
  uint8_t mask[4];  // network byte order
  uint8_t ip[4];
  uint8_t eth[6];
  uint8_t flags;  // 0x01 skipped, 0x08 default gateway
  const void* link;
  const void* driver;
  const void* extra;
  const char* params;
};

constexpr uint8_t kRowSkipped = 0x01;
constexpr uint8_t kRowGateway = 0x08;

extern NetDataRow netdata[];
extern int16_t confsiz;
extern char localhostname[32];
extern NetDataRow* NetHost;
extern NetDataRow* NetGateway;
extern uint8_t SystemMask[4];
extern const uint8_t MacVendorPrefix[3];

int lhip(const char* name, IpAndMask* rec);
int GetSavedIp(IpAndMask* rec);
void SetLocalHostName(const char* name);
NetDataRow* FindHostRow(const char* name);
// Sets the address and mask of the local host and gateway rows to zero.
void ClearHostRows();
