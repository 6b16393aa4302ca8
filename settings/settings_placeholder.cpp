// Minimal option handling until the INI file and the "/" options land: the
// settings keep what the EEPROM gave; only the same-client lock switch "/S1"
// is known.
#include <cctype>

#include "server/talm.h"
#include "settings/options.h"

void ReadIniFile() {}

int DoOption(char* arg) {
  if (std::toupper(static_cast<unsigned char>(arg[1])) == 'S' && arg[2] == '1') bForTheSameClientIP = 1;
  return 0;
}
