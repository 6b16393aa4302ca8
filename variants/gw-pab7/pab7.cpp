/*
 * Reads the PAB7 board's current inputs: a channel number goes to port 0, a conversion follows,
 * and the calibration loaded by PAB7_Init turns the code into mA.
 */
#include "variants/gw-pab7/pab7.h"

#include "board/pio.h"
#include "board/xeeprom.h"
#include "platform/cpu.h"
#include "user/ioboard.h"

float PAB7_fAD_Gain, PAB7_fAD_Offset;

namespace {

constexpr int kChannelMask = 7;  // channel select: port 0 bits 0-2
constexpr float kLimit = 20.0f;
constexpr int kGainText = 0, kOffsetText = 8;

}  // namespace

int PAB7_Init() {
  XEE_InitByName(kPab7BoardCode);
  int mask = 0;
  PAB7_fAD_Gain = IoboardCalibrationOr(PAB7_Read_AD_CalibrationGain(), 20.0f / 4095.0f, 1, &mask);
  PAB7_fAD_Offset = IoboardCalibrationOr(PAB7_Read_AD_CalibrationOffset(), 0.0f, 2, &mask);
  SetDio4Dir(0);
  SetDio9Dir(0);
  // Set once here, as this driver only ever reads the data pin.
  SetDio14Dir(1);
  SetDio9High();
  return mask;
}

int PAB7_GetLibVersion() { return 0x201; }

float PAB7_Read_AD_CalibrationGain() { return IoboardReadGain(kGainText); }
float PAB7_Read_AD_CalibrationOffset() { return IoboardReadOffset(kOffsetText); }

float PAB7_AnalogIn(int channel) {
  PAB7_AnanlogInSetChannel(channel);
  float v = PAB7_AnalogInHexToFloat(IoboardConvert());
  // The 20 mA limit is applied here only; PAB7_AnalogInHexToFloat returns the unlimited value.
  return v > kLimit ? kLimit : v;
}

// Channel 9 selects channel 1, since 9 AND 7 is 1.
void PAB7_AnanlogInSetChannel(int channel) { outp(kIoboardPort0, uint8_t(channel & kChannelMask)); }

int PAB7_AnalogInHex() { return IoboardConvert(); }

float PAB7_AnalogInHexToFloat(int raw) { return float(raw) * PAB7_fAD_Gain + PAB7_fAD_Offset; }
