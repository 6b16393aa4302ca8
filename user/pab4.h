// Driver of the PAB4 expansion board: three digital inputs and outputs on I/O
// port 0, two analog inputs (0-20 mA, 0-10 V) behind a channel selector, two
// 0-10 V analog outputs, calibration texts in the board EEPROM.
#pragma once

#include <cstdint>

constexpr int kPab4BoardCode = 840;
constexpr int kPab4Channels = 2;

extern int16_t PAB4_iMem_DO;
extern int16_t PAB4_DO_Mask;
extern int16_t PAB4_DI_Mask;
extern int16_t PAB4_Delay;
extern int16_t PAB4_iAIChannel;
extern float PAB4_fAD_Gain[kPab4Channels], PAB4_fAD_Offset[kPab4Channels];
extern float PAB4_fDA_Gain[kPab4Channels], PAB4_fDA_Offset[kPab4Channels];

int PAB4_Init();
int PAB4_GetLibVersion();
float PAB4_Read_AD_CalibrationGain(int channel);
float PAB4_Read_AD_CalibrationOffset(int channel);
float PAB4_Read_DA_CalibrationGain(int channel);
float PAB4_Read_DA_CalibrationOffset(int channel);
void PAB4_SetDelay(int ms);
int PAB4_GetDelay();
float PAB4_AnalogIn(int channel);
void PAB4_AnanlogInSetChannel(int channel);
int PAB4_AnalogInHex();
float PAB4_AnalogInHexToFloat(int raw, int channel);
void PAB4_AnalogOut(int channel, float volts);
int PAB4_Read_All_DI();
int PAB4_Read_One_DI(int bit);
void PAB4_Write_All_DO(int bits);
void PAB4_Write_One_DO(int bit, int on);
int PAB4_Read_All_DO();
int PAB4_Read_One_DO(int bit);
