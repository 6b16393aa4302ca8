// Driver of the PAB7 expansion board: eight 0-20 mA analog inputs behind a
// channel selector on I/O port 0, one set of input calibration texts.
#pragma once

constexpr int kPab7BoardCode = 870;

extern float PAB7_fAD_Gain, PAB7_fAD_Offset;

int PAB7_Init();
int PAB7_GetLibVersion();
float PAB7_Read_AD_CalibrationGain();
float PAB7_Read_AD_CalibrationOffset();
float PAB7_AnalogIn(int channel);  // the channel is taken AND 7
void PAB7_AnanlogInSetChannel(int channel);
int PAB7_AnalogInHex();
float PAB7_AnalogInHexToFloat(int raw);
