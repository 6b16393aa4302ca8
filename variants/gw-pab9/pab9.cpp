/*
 * Reads the inputs as one masked word; a single-bit read fetches the whole word again.
 */
#include "variants/gw-pab9/pab9.h"

#include "platform/cpu.h"
#include "user/ioboard.h"

int16_t DI_Mask = 0x3FFF;

int PAB9_Init() { return 0; }

int PAB9_Read_All_DI() { return inpw(kIoboardPort0) & DI_Mask; }

int PAB9_Read_One_DI(int bit) { return IoboardBit(PAB9_Read_All_DI(), bit); }
