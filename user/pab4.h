// The PAB4 expansion board's driver calls that the reference module uses.
#pragma once

int PAB4_Init();
float PAB4_AnalogIn(int channel);
void PAB4_AnalogOut(int channel, float volts);
int PAB4_Read_All_DI();
void PAB4_Write_All_DO(int bits);
