// The HTTP setup page: one page on port 80 with the device information, the
// network identity and the serial settings, and a form that stores new ones.
#pragma once

#include <cstdint>

#include "server/talm.h"

// A request is kept whole until it is complete, at most this many bytes.
constexpr int kHttpRequestMax = 4096;
constexpr int kHttpBufSize = 1460;
constexpr uint32_t kHttpLingerMs = 2000;

struct HttpRequestState {
  uint16_t segments;
  uint16_t state;  // 0 start, 1 request and header lines, 2 body, 3 complete, 4 page sent
  uint32_t consumed;
  uint32_t received;
  uint16_t method;  // 0 unknown, 1 GET, 2 POST
  char* path;
  uint32_t closing_since;
  char data[kHttpRequestMax + 1];
};

extern HttpRequestState http[kMaxSocketCount];
extern const uint32_t HttpBaudList[9];

int TalmHttp(int s, int event);
int DoHttp(int s, int length);
void HttpDoFirstLine(int s, char* line);
void SetupCgi(int s);
int CheckAndUpdate(const char* text, uint8_t* address);
