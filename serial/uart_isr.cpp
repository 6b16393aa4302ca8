// The three interrupt lines shared by two external UARTs each: handlers,
// installers and restorers, and the pair openers and closers.
#include "platform/cpu.h"
#include "serial/uart.h"

namespace {

constexpr uint16_t kEoi = 0xFF22;
constexpr uint16_t kLevelPriority5 = 0x15;

// The restorer keys on its own flag: a line whose vector was found empty is
// still put back.
bool line_installed[3];

IntVector* vector_table() { return static_cast<IntVector*>(MK_FP(0, 0)); }

void serve_line(void (*first)(), void (*second)(), uint16_t eoi) {
  if (first) first();
  if (second) second();
  outpw(kEoi, eoi);
}

void install(int line, uint8_t type, uint16_t control, isr_t handler, isr_t& old_vect, uint16_t& old_ctl) {
  old_vect = vector_table()[type];
  vector_table()[type] = handler;
  old_ctl = inpw(control);
  outpw(control, kLevelPriority5);
  line_installed[line] = true;
}

void restore(int line, uint8_t type, uint16_t control, isr_t& old_vect, uint16_t old_ctl) {
  if (!line_installed[line]) return;
  vector_table()[type] = old_vect;
  outpw(control, old_ctl);
  old_vect = nullptr;
  line_installed[line] = false;
}

}  // namespace

isr_t OldUartVect_3, OldUartVect_4, OldUartVect_5;
uint16_t OldUartIntCtl_3, OldUartIntCtl_4, OldUartIntCtl_5;

void UartIsr_36() { serve_line(DoUart_3, DoUart_6, 0x000C); }
void UartIsr_47() { serve_line(DoUart_4, DoUart_7, 0x000D); }
void UartIsr_58() { serve_line(DoUart_5, DoUart_8, 0x0010); }

void __InstallUartIsr_3() { install(0, 0x0C, 0xFF38, UartIsr_36, OldUartVect_3, OldUartIntCtl_3); }
void __InstallUartIsr_4() { install(1, 0x0D, 0xFF3A, UartIsr_47, OldUartVect_4, OldUartIntCtl_4); }
void __InstallUartIsr_5() { install(2, 0x10, 0xFF40, UartIsr_58, OldUartVect_5, OldUartIntCtl_5); }
void __RestoreUartIsr_3() { restore(0, 0x0C, 0xFF38, OldUartVect_3, OldUartIntCtl_3); }
void __RestoreUartIsr_4() { restore(1, 0x0D, 0xFF3A, OldUartVect_4, OldUartIntCtl_4); }
void __RestoreUartIsr_5() { restore(2, 0x10, 0xFF40, OldUartVect_5, OldUartIntCtl_5); }

// The pair openers open both ports and report a failure of either, the
// first port's before the second's.
int InstallCom_36(uint32_t b, int d, int p, int s) {
  int first = InstallCom_3(b, d, p, s);
  int second = InstallCom_6(b, d, p, s);
  return first != 0 ? first : second;
}
int InstallCom_47(uint32_t b, int d, int p, int s) {
  int first = InstallCom_4(b, d, p, s);
  int second = InstallCom_7(b, d, p, s);
  return first != 0 ? first : second;
}
int InstallCom_58(uint32_t b, int d, int p, int s) {
  int first = InstallCom_5(b, d, p, s);
  int second = InstallCom_8(b, d, p, s);
  return first != 0 ? first : second;
}
int RestoreCom_36() {
  RestoreCom_3();
  RestoreCom_6();
  return 0;
}
int RestoreCom_47() {
  RestoreCom_4();
  RestoreCom_7();
  return 0;
}
int RestoreCom_58() {
  RestoreCom_5();
  RestoreCom_8();
  return 0;
}
