// Driver of the PAB9 expansion board: fourteen digital inputs in the 16-bit
// word of I/O port 0.
#pragma once

#include <cstdint>

extern int16_t DI_Mask;

int PAB9_Init();
int PAB9_Read_All_DI();
int PAB9_Read_One_DI(int bit);
