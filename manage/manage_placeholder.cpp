// Minimal gateway ping until it lands: does nothing.
#include "manage/ping.h"

void DoPing() {}
