/*
 * Holds the static host rows and fills in the module's own identity. lhip sets the NetHost and
 * NetGateway pointers that the rest of the network code tests for null, so it has to run before
 * code that needs them.
 */
#include "net/hosttable.h"

#include <cstring>

#include "board/eeprom.h"

NetDataRow netdata[] = {
    {"gateway",
     "gate",
     {255, 255, 0, 0},
     {192, 168, 0, 1},
     {0, 0, 0, 0, 0, 0},
     kRowGateway,
     nullptr,
     nullptr,
     nullptr,
     nullptr},
    {"KR90TS",
     "molven",
     {255, 255, 0, 0},
     {192, 168, 255, 10},
     {0, 0, 0, 0, 0, 0},
     0,
     &ussEthernetTable,
     &ussNE2000Table,
     nullptr,
     "IRQ=4 PORT=0x300"},
};
// Bounds the search in FindHostRow: a row added to netdata is not found until this count grows
// too.
int16_t confsiz = 2;
char localhostname[32] = "KR90TS";
NetDataRow* NetHost = nullptr;
NetDataRow* NetGateway = nullptr;
uint8_t SystemMask[4];
// A locally administered prefix: this build has no vendor block of its own.
const uint8_t MacVendorPrefix[3] = {0x02, 0x4D, 0x47};

void SetLocalHostName(const char* name) {
  std::strncpy(localhostname, name, sizeof localhostname - 1);
  localhostname[sizeof localhostname - 1] = 0;
}

NetDataRow* FindHostRow(const char* name) {
  for (int i = 0; i < confsiz; ++i)
    if (std::strcmp(netdata[i].name, name) == 0) return &netdata[i];
  return nullptr;
}

int lhip(const char*, IpAndMask* rec) {
  SetLocalHostName("KR90TS");
  NetHost = FindHostRow("KR90TS");
  if (!NetHost) return -1;
  std::memcpy(NetHost->ip, rec->ip, 4);
  std::memcpy(NetHost->mask, rec->mask, 4);
  std::memcpy(SystemMask, rec->mask, 4);
  GetEid(NetHost->eth);
  // Must follow GetEid, because it replaces the first three address bytes and keeps the last
  // three.
  std::memcpy(NetHost->eth, MacVendorPrefix, 3);
  NetGateway = FindHostRow("gateway");
  if (!NetGateway) return -1;
  GetGateway(NetGateway->ip);
  std::memcpy(NetGateway->mask, rec->mask, 4);
  return 0;
}

int GetSavedIp(IpAndMask* rec) {
  GetIp(rec->ip);
  GetMask(rec->mask);
  return 0;
}

// NetStart uses this for DHCP after lhip. Rows not yet set are skipped, and SystemMask keeps its
// value.
void ClearHostRows() {
  NetDataRow* rows[2] = {NetHost, NetGateway};
  for (NetDataRow* row : rows) {
    if (!row) continue;
    std::memset(row->ip, 0, 4);
    std::memset(row->mask, 0, 4);
  }
}
