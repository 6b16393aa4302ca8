// The gateway ping.
#pragma once

#include <cstdint>

extern int16_t PingCnt;  // requests per ping round ("/ping=")

void DoPing();
