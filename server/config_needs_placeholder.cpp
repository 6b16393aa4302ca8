// Stand-ins for what the configuration code needs from modules that have not
// landed yet; each goes when its module lands.
#include "server/config_needs_placeholder.h"

#include <cstdio>
#include <cstring>

#include "board/lib.h"
#include "server/port10k.h"
#include "server/talmtimer.h"

// The file commands: none is known yet.
int Command(int s) {
  TalmEchoCmd(s, 33, 0);
  return 0;
}
int ReceiveFileInfo(int) { return 0; }
int ReceiveFileData(int) { return 0; }
int CheckFile(int) { return 0; }

void ResetSystem() { SoftReset(); }
