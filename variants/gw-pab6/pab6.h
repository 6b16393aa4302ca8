// Driver of the PAB6 expansion board: six digital outputs on I/O port 0 and
// four 0-10 V analog inputs behind a channel selector, one set of input
// calibration texts.
#pragma once

#include <cstdint>

constexpr int kPab6BoardCode = 860;
constexpr int kPab6Channels = 4;

extern int16_t PAB6_iMem_DO;
extern int16_t PAB6_DO_Mask;
extern int16_t PAB6_Delay;
extern int16_t PAB6_iAIChannel;
extern float PAB6_fAD_Gain, PAB6_fAD_Offset;

int PAB6_Init();
int PAB6_GetLibVersion();
float PAB6_Read_AD_CalibrationGain();
float PAB6_Read_AD_CalibrationOffset();
void PAB6_SetDelay(int ms);
int PAB6_GetDelay();
float PAB6_AnalogIn(int channel);
void PAB6_AnanlogInSetChannel(int channel);
int PAB6_AnalogInHex();
float PAB6_AnalogInHexToFloat(int raw);
void PAB6_Write_All_DO(int bits);
void PAB6_Write_One_DO(int bit, int on);
int PAB6_Read_All_DO();
int PAB6_Read_One_DO(int bit);
