// Text replies to TCP clients, gathered in one print buffer.
#pragma once

#include <cstdint>

constexpr int kTcpPrintBufSize = 1460;
extern char TcpPrintBuf[kTcpPrintBufSize];
extern int16_t TcpPrintCount;
extern int16_t TcpPrintSocket;

int TcpPuts(int s, int flush, const char* text);
int TcpPrint(int s, int flush, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int TcpFlush();
void TcpPrintSelect(int s);
int TcpPrintPut(const char* bytes, int count);
