// The server's settings in the EEPROM.
#pragma once

#include <cstdint>

struct IpAndMask {
  uint8_t ip[4];
  uint8_t mask[4];
};

extern IpAndMask host_ip;
extern IpAndMask gateway_ip;
extern int16_t bUseDhcp;
extern int16_t bAcceptBroadcast;
extern int16_t bLedControl;

void GetResetTimes();
void TalmReadSavedModeFromEep();
void TalmReadBaud();
void TalmReadIp(IpAndMask* out);
void TalmReadGateway(IpAndMask* out);
void SetDefaultBufferedDataTimeout(int index);
void SetEndStr();
