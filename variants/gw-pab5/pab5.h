// Driver of the PAB5 expansion board: four digital inputs and outputs on I/O
// port 0, three -5..+5 V analog inputs behind a channel selector, one
// -5..+5 V analog output, one set of calibration texts for each direction.
#pragma once

#include <cstdint>

constexpr int kPab5BoardCode = 850;
constexpr int kPab5Channels = 3;

extern int16_t PAB5_iMem_DO;
extern int16_t PAB5_Delay;
extern int16_t PAB5_iAIChannel;
extern float PAB5_fAD_Gain, PAB5_fAD_Offset, PAB5_fDA_Gain, PAB5_fDA_Offset;

int PAB5_Init();
int PAB5_GetLibVersion();
float PAB5_Read_AD_CalibrationGain();
float PAB5_Read_AD_CalibrationOffset();
float PAB5_Read_DA_CalibrationGain();
float PAB5_Read_DA_CalibrationOffset();
void PAB5_SetDelay(int ms);
int PAB5_GetDelay();
float PAB5_AnalogIn(int channel);
void PAB5_AnanlogInSetChannel(int channel);
int PAB5_AnalogInHex();
float PAB5_AnalogInHexToFloat(int raw);
void PAB5_AnalogOut(int channel, float volts);  // one output: the channel is ignored
int PAB5_Read_All_DI();
int PAB5_Read_One_DI(int bit);
void PAB5_Write_All_DO(int bits);
void PAB5_Write_One_DO(int bit, int on);
int PAB5_Read_All_DO();
int PAB5_Read_One_DO(int bit);
