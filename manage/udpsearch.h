// The UDP search and configuration service and its address parsers.
#pragma once

#include <cstdint>

constexpr int kUdpSearchPort = 52520;
constexpr int kUdpReplyPort = 54321;
constexpr int kUdpMinRequest = 15;
constexpr int kUdpMaxRequest = 500;

extern int16_t UdpSocket;

void DoUdp();
void CloseUdp();
// 0, or -1 when text is not "%d.%d.%d.%d"; each number's low byte is kept.
int StrToIp4(const char* text, uint8_t* out4);
// 0, or -1 when text is not "%x:%x:%x:%x:%x:%x"; each number's low byte is kept.
int StrToMac(const char* text, uint8_t* out6);
// Stores the IP=, MASK=, GATEWAY= and MAC= words of text in the identity
// block: 1 stored (also when none was given), 0 parse error (nothing stored)
// or a value that the EEPROM did not take.
int ProcessIpMaskGatewayMac(char* text);
