// Program entry until the server's start-up lands: waits for a console key
// and ends on 'q'.
#include "platform/cpu.h"
#include "platform/rom.h"

int firmware_main(int, char**) {
  for (;;) {
    REGS r{};
    r.h.ah = 0x00;
    int86(0x16, &r, &r);
    if ((r.x.ax & 0xFF) == 'q') return 0;
  }
}
