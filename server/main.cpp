// Program entry until the server's start-up lands: the board library, the
// saved settings and the network identity are read as at a real start; then
// it waits for a console key and ends on 'q'.
#include <csetjmp>

#include "board/lib.h"
#include "platform/cpu.h"
#include "platform/rom.h"
#include "settings/eepsettings.h"

int firmware_main(int, char**) {
  InitLib();
  bAcceptBroadcast = 0;
  GetResetTimes();
  TalmReadSavedModeFromEep();
  TalmReadBaud();
  setjmp(jumper);
  TalmReadIp(&host_ip);
  TalmReadGateway(&gateway_ip);
  for (;;) {
    REGS r{};
    r.h.ah = 0x00;
    int86(0x16, &r, &r);
    if ((r.x.ax & 0xFF) == 'q') return 0;
  }
}
