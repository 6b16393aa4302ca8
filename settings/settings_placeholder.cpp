// Minimal option handling until the INI file and the "/" options land: the
// settings keep what the EEPROM gave; only the same-client lock "/S1", the
// DHCP switches "/DHCP=" and "/hostname=" and the gateway ping "/ping=" are
// known.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "manage/ping.h"
#include "net/dhcp.h"
#include "settings/eepsettings.h"

#include "server/talm.h"
#include "settings/options.h"

void ReadIniFile() {}

int DoOption(char* arg) {
  if (std::strncmp(arg + 1, "DHCP=", 5) == 0) {
    bUseDhcp = arg[6] == '0' ? 0 : 1;
    return 0;
  }
  if (std::strncmp(arg + 1, "hostname=", 9) == 0) {
    std::memset(DHCP_HostName, 0, sizeof DHCP_HostName);
    std::strncpy(DHCP_HostName, arg + 10, 30);
    return 0;
  }
  if (strncasecmp(arg + 1, "ping=", 5) == 0) {
    bPingGateway = 1;
    PingCnt = int16_t(std::atoi(arg + 6));
    if (PingCnt < 0) PingCnt = 3;
    return 0;
  }
  if (std::toupper(static_cast<unsigned char>(arg[1])) == 'S' && arg[2] == '1') bForTheSameClientIP = 1;
  return 0;
}
