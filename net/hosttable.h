// The host table and the module's network identity: the kit's static host
// rows (gateway, local host) filled from the settings and the EEPROM before
// every stack start.
#pragma once

#include <cstdint>

#include "platform/kit/kit.h"
#include "settings/eepsettings.h"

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
