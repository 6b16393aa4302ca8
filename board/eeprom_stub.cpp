// Until the EEPROM driver lands.
#include "board/lib.h"

int _EE_Init(int, int, int, int, int) { return 0; }
