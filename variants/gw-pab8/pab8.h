// Driver of the PAB8 expansion board: six digital inputs on I/O port 1 and
// seven digital outputs on I/O port 0.
#pragma once

#include <cstdint>

extern int16_t iMem_DO;
extern int16_t DI_Mask;
extern int16_t DO_Mask;

int PAB8_Init();
int PAB8_Read_All_DI();
int PAB8_Read_One_DI(int bit);
void PAB8_Write_All_DO(int bits);
void PAB8_Write_One_DO(int bit, int on);
int PAB8_Read_All_DO();
int PAB8_Read_One_DO(int bit);
