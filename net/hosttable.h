// The host table and the module's network identity.
#pragma once

#include "settings/eepsettings.h"

int lhip(const char* name, IpAndMask* rec);
// Sets the address and mask of the local host and gateway rows to zero.
void ClearHostRows();
