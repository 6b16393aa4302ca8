/*
 * Reads inputs from port 1 and writes outputs to port 0, with iMem_DO holding the last bits
 * written.
 */
#include "variants/gw-pab8/pab8.h"

#include "platform/cpu.h"
#include "user/ioboard.h"

int16_t iMem_DO = 0;
int16_t DI_Mask = 0x3F;
int16_t DO_Mask = 0x7F;

int PAB8_Init() {
  iMem_DO = 0;
  outp(kIoboardPort0, 0);
  return 0;
}

int PAB8_Read_All_DI() { return inp(kIoboardPort1) & DI_Mask; }

int PAB8_Read_One_DI(int bit) { return IoboardBit(PAB8_Read_All_DI(), bit); }

void PAB8_Write_All_DO(int bits) {
  iMem_DO = int16_t(bits & DO_Mask);
  outp(kIoboardPort0, uint8_t(iMem_DO));
}

void PAB8_Write_One_DO(int bit, int on) {
  // Starts from the copy so the other outputs hold: 0000101 with bit 1 on becomes 0000111.
  iMem_DO = int16_t(IoboardWithBit(iMem_DO, bit, on) & DO_Mask);
  outp(kIoboardPort0, uint8_t(iMem_DO));
}

int PAB8_Read_All_DO() { return iMem_DO; }

int PAB8_Read_One_DO(int bit) { return IoboardBit(iMem_DO, bit); }
