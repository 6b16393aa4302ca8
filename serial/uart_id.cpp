// Identification of the external UARTs and access to the deep-FIFO parts'
// extra registers.
#include "platform/cpu.h"
#include "serial/uart.h"

// With the divisor latch open and zeroed, these parts show their device code in the high byte: a
// read of 0x1004 gives 0x10, hence 850. The divisor goes back before the LCR, which hides the
// latch again.
int Is16c850(int base) {
  uint8_t lcr = inp(base + 3);
  outp(base + 3, lcr | 0x80);
  uint16_t saved = inpw(base);
  outpw(base, 0);
  uint16_t id = inpw(base);
  outpw(base, saved);
  int result = 0;
  uint8_t device = id >> 8;
  if (device == 0x10 || device == 0x14) {
    outp(base + 3, 0xBF);
    outp(base + 1, 0x78);  // FIFO count at offset 7, programmable trigger table
    result = device == 0x10 ? 850 : 854;
  }
  outp(base + 3, lcr);
  return result;
}

int IsOX16c950(int base) {
  uint8_t lcr = inp(base + 3);
  outp(base + 3, 0xBF);
  outp(base + 2, inp(base + 2) | 0x10);  // enhanced mode
  outp(base + 3, lcr);
  outp(base + 7, 0);
  outp(base + 5, 0x40);  // ACR: ICR read enable
  uint8_t id[4];
  for (int i = 0; i < 4; ++i) {
    outp(base + 7, 0x08 + i);
    id[i] = inp(base + 5);
  }
  // Folds 0x54 into 0x50, so the sequences 16 C9 54 and 16 C9 50 both pass the test below.
  if (id[2] == 0x54) id[2] = 0x50;
  outp(base + 7, 0);
  outp(base + 5, 0);
  return (id[0] == 0x16 && id[1] == 0xC9 && id[2] == 0x50) ? id[3] : 0;
}

int WriteIcr(int base, int index, int value) {
  cpu_flags_t f = save_flags_disable();
  outp(base + 7, index);
  outp(base + 5, value);
  restore_flags(f);
  return 0;
}

int ReadIcr(int base, int index, int acr) {
  cpu_flags_t f = save_flags_disable();
  outp(base + 7, 0);
  // Read access must be on before the index is chosen. Interrupts stay off throughout, as a
  // handler using offset 7 would change the selected register.
  outp(base + 5, acr | 0x40);
  outp(base + 7, index);
  int v = inp(base + 5);
  outp(base + 7, 0);
  outp(base + 5, acr & 0xBF);
  restore_flags(f);
  return v;
}

int SetRs485HalfDuplexMode(int base, int on) {
  int acr = on ? 0x30 : 0x20;
  WriteIcr(base, 0, acr);
  return acr;
}

int _950_GetRFL(int base, int acr) {
  outp(base + 7, 0);
  outp(base + 5, acr | 0x80);
  int v = inp(base + 3);
  // The level can move while it is being read, so a value counts only once two reads in a row
  // agree.
  for (int next = inp(base + 3); next != v; next = inp(base + 3)) v = next;
  outp(base + 7, 0);
  outp(base + 5, acr & 0x7F);
  return v;
}

int _850_GetFC(int base) { return inp(base + 7); }
