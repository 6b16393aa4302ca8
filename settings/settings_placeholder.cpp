// Minimal options until the INI file and the command-line options land.
#include "settings/options.h"

void ReadIniFile() {}
int DoOption(char*) { return 0; }
