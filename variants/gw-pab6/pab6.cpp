/*
 * Reads the PAB6 board's analog inputs and drives its digital outputs. Both use port 0: the low
 * six bits are outputs and the top two select the input channel, so a channel change merges in the
 * PAB6_iMem_DO copy. PAB6_Init has to run before a reading is scaled, because it loads the gain
 * and offset.
 */
#include "variants/gw-pab6/pab6.h"

#include "board/pio.h"
#include "board/timebase.h"
#include "board/xeeprom.h"
#include "platform/cpu.h"
#include "user/ioboard.h"

int16_t PAB6_iMem_DO = 0;
// Six bits wide, so that output writes stay clear of the select bits 6-7.
int16_t PAB6_DO_Mask = 0x3F;
int16_t PAB6_Delay = 0;
int16_t PAB6_iAIChannel = 0;
float PAB6_fAD_Gain, PAB6_fAD_Offset;

namespace {

constexpr int kSelectShift = 6;  // channel select: port 0 bits 6-7
constexpr float kLimit = 10.0f;
constexpr int kGainText = 0, kOffsetText = 8;

bool channel_ok(int channel) { return channel >= 0 && channel < kPab6Channels; }

void write_port0(int value) { outp(kIoboardPort0, uint8_t(value)); }

// Channel 3 with outputs 000101 writes 0xC5.
void select_channel(int channel) { write_port0(channel << kSelectShift | PAB6_iMem_DO); }

int convert() {
  SetDio14Dir(1);
  return IoboardConvert();
}

}  // namespace

int PAB6_Init() {
  XEE_InitByName(kPab6BoardCode);
  PAB6_iMem_DO = 0;
  write_port0(0);
  PAB6_Delay = 0;
  int mask = 0;
  // Bit 1 of the result reports a default gain and bit 2 a default offset; 3 means both texts were
  // unusable.
  PAB6_fAD_Gain = IoboardCalibrationOr(PAB6_Read_AD_CalibrationGain(), 10.0f / 4095.0f, 1, &mask);
  PAB6_fAD_Offset = IoboardCalibrationOr(PAB6_Read_AD_CalibrationOffset(), 0.0f, 2, &mask);
  SetDio4Dir(0);
  SetDio9Dir(0);
  SetDio9High();
  return mask;
}

int PAB6_GetLibVersion() { return 0x203; }

float PAB6_Read_AD_CalibrationGain() { return IoboardReadGain(kGainText); }
float PAB6_Read_AD_CalibrationOffset() { return IoboardReadOffset(kOffsetText); }

void PAB6_SetDelay(int ms) {
  // A value out of range is ignored and the former delay stays.
  if (ms >= 0 && ms <= kIoboardMaxDelay) PAB6_Delay = int16_t(ms);
}

int PAB6_GetDelay() { return PAB6_Delay; }

float PAB6_AnalogIn(int channel) {
  if (!channel_ok(channel)) return 0.0f;
  select_channel(channel);
  // Reading the same channel again skips the wait.
  if (PAB6_Delay != 0 && channel != PAB6_iAIChannel) DelayMs(unsigned(PAB6_Delay));
  PAB6_iAIChannel = int16_t(channel);
  return PAB6_AnalogInHexToFloat(convert());
}

void PAB6_AnanlogInSetChannel(int channel) {
  if (channel_ok(channel)) select_channel(channel);
}

int PAB6_AnalogInHex() { return convert(); }

float PAB6_AnalogInHexToFloat(int raw) {
  float v = float(raw) * PAB6_fAD_Gain + PAB6_fAD_Offset;
  // Only the top is limited, so a negative offset can give a reading below 0 V.
  return v > kLimit ? kLimit : v;
}

void PAB6_Write_All_DO(int bits) {
  PAB6_iMem_DO = int16_t(bits & PAB6_DO_Mask);
  write_port0(PAB6_iMem_DO);
}

void PAB6_Write_One_DO(int bit, int on) {
  PAB6_iMem_DO = int16_t(IoboardWithBit(PAB6_iMem_DO, bit, on) & PAB6_DO_Mask);
  write_port0(PAB6_iMem_DO);
}

int PAB6_Read_All_DO() { return PAB6_iMem_DO; }

int PAB6_Read_One_DO(int bit) { return IoboardBit(PAB6_iMem_DO, bit); }
