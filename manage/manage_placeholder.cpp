// Minimal gateway ping until it lands: does nothing.
#include "manage/ping.h"

int16_t PingCnt;
void DoPing() {}
