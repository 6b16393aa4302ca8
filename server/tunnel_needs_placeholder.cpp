// Interim definitions until the serial drivers land.
#include "server/tunnel_needs_placeholder.h"

int SetBreakMode(int, int) { return 0; }
int GetCtsControlMode(int) { return 0; }
int GetRtsControlMode(int) { return 0; }
