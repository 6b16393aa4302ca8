// Minimal settings store until the EEPROM settings land: every setting keeps
// its factory default.
#include "server/port10k.h"
#include "settings/eepsettings.h"
#include "settings/options.h"

IpAndMask host_ip = {{192, 168, 255, 1}, {255, 255, 0, 0}};
IpAndMask gateway_ip = {{192, 168, 0, 1}, {255, 255, 0, 0}};
int16_t bUseDhcp;
int16_t bAcceptBroadcast;
int16_t bLedControl = 1;

void GetResetTimes() {}
void TalmReadSavedModeFromEep() {}
void TalmReadBaud() {}
void TalmReadIp(IpAndMask*) {}
void TalmReadGateway(IpAndMask*) {}
void SetDefaultBufferedDataTimeout(int) {}

void SetEndStr() {
  EndStr[0] = EndStr[1] = EndStr[2] = 0;
  if (EndChar == 1) {
    EndStr[0] = '\r';
    EndStr[1] = '\n';
  } else if (EndChar == 2) {
    EndStr[0] = '\n';
    EndStr[1] = '\r';
  } else {
    EndStr[0] = char(EndChar);
  }
}

void ReadIniFile() {}
int DoOption(char*) { return 0; }
