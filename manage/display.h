// The display pages: a rotating cycle of status pages on the five-digit
// display, one page per call of TalmDisplayLed (once a second).
#pragma once

#include <cstdint>

extern int16_t LedPageGroup;
extern int16_t LedPageIndex;
extern int16_t LedNoClientYet;

void ShowDhcpType();
void TalmDisplayLed();

void ShowLedPage(int group);
void ShowLedIpByte(int number, int value);
void ShowLedPortNumber(uint32_t number);
void ShowLedBaud(int port, uint32_t baud);
void ShowLedDataFormat(int port, int data_bits, int parity, int stop_bits);
void ShowLedConnections(int connections);
void ShowLedCounter(int page, uint16_t value);
