// Minimal option handling until the INI file and the "/" options land: the
// settings keep what the EEPROM gave.
#include "settings/options.h"

void ReadIniFile() {}
int DoOption(char*) { return 0; }
