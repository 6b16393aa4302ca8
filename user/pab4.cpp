/*
 * Drives the board through port 0 and a few PIO pins. Port 0 carries the digital outputs, the
 * input channel selector and the converters' load lines in one byte, so each write is built from
 * the output shadow PAB4_iMem_DO. PAB4_Init has to run first: it fills the gain and offset tables
 * that the analog calls use and sets the pin directions. Analog inputs go from channel selection
 * through IoboardConvert to gain and offset; analog outputs go through IoboardOutputCode to
 * send_code.
 */
#include "user/pab4.h"

#include "board/pio.h"
#include "board/timebase.h"
#include "board/xeeprom.h"
#include "platform/cpu.h"
#include "user/ioboard.h"

// Last digital output state. Reading port 0 returns the inputs, so the outputs can be known only
// from here.
int16_t PAB4_iMem_DO = 0;
int16_t PAB4_DO_Mask = 7;
int16_t PAB4_DI_Mask = 7;
int16_t PAB4_Delay = 0;
// Channel of the last PAB4_AnalogIn, used to decide whether the settling delay is needed.
int16_t PAB4_iAIChannel = 0;
float PAB4_fAD_Gain[kPab4Channels], PAB4_fAD_Offset[kPab4Channels];
float PAB4_fDA_Gain[kPab4Channels], PAB4_fDA_Offset[kPab4Channels];

namespace {

constexpr int kSelectShift = 4;                  // channel select: port 0 bits 4-5
constexpr uint8_t kLoad[kPab4Channels] = {0x40, 0x80};  // load lines of the output converters
constexpr float kFullScale[kPab4Channels] = {20.0f, 10.0f};
constexpr float kDefaultAdGain[kPab4Channels] = {20.0f / 4095.0f, 10.0f / 4095.0f};
constexpr float kDefaultDaGain = 10.0f / 4095.0f;
// Calibration texts per channel, 16 bytes apart for the inputs and 32 on for
// the outputs; gain first, offset 8 bytes on.
constexpr int kAdText = 0, kDaText = 32, kChannelStride = 16, kOffsetText = 8;

bool channel_ok(int channel) { return channel >= 0 && channel < kPab4Channels; }

void write_port0(int value) { outp(kIoboardPort0, uint8_t(value)); }

// Channel 1 with outputs 5 writes 0x10 | 0x05 = 0x15. Both load lines are low in this byte.
void select_channel(int channel) { write_port0(channel << kSelectShift | PAB4_iMem_DO); }

int ad_text(int channel) { return kAdText + channel * kChannelStride; }
int da_text(int channel) { return kDaText + channel * kChannelStride; }

// Both load lines go low with the clock already low, then 12 bits are shifted out, highest first,
// and finally only this channel's load line rises. The other converter sees no rising load line
// and keeps its code. Each channel has its own data pin but shares the clock.
void send_code(int channel, int code) {
  void (*set_data[kPab4Channels][2])() = {{SetTi0Low, SetTi0High}, {SetTo1Low, SetTo1High}};
  ClockLow();
  write_port0(PAB4_iMem_DO);
  for (int bit = 11; bit >= 0; --bit) {
    set_data[channel][(code >> bit) & 1]();
    ClockHigh();
    ClockLow();
  }
  write_port0(PAB4_iMem_DO | kLoad[channel]);
}

}  // namespace

int PAB4_Init() {
  XEE_InitByName(kPab4BoardCode);
  PAB4_iMem_DO = 0;
  write_port0(0);
  PAB4_Delay = 0;
  int mask = 0;
  for (int ch = 0; ch < kPab4Channels; ++ch) {
    // Four bits per channel in the order input gain, input offset, output gain, output offset:
    // channel 0 uses 0x01 to 0x08, channel 1 0x10 to 0x80.
    int bit = 1 << (4 * ch);
    PAB4_fAD_Gain[ch] = IoboardCalibrationOr(PAB4_Read_AD_CalibrationGain(ch), kDefaultAdGain[ch], bit, &mask);
    PAB4_fAD_Offset[ch] = IoboardCalibrationOr(PAB4_Read_AD_CalibrationOffset(ch), 0.0f, bit << 1, &mask);
    PAB4_fDA_Gain[ch] = IoboardCalibrationOr(PAB4_Read_DA_CalibrationGain(ch), kDefaultDaGain, bit << 2, &mask);
    PAB4_fDA_Offset[ch] = IoboardCalibrationOr(PAB4_Read_DA_CalibrationOffset(ch), 0.0f, bit << 3, &mask);
  }
  SetDio4Dir(0);
  SetDio14Dir(1);
  SetDio9Dir(0);
  SetDio9High();
  SetTi0Dir(0);
  SetTo1Dir(0);
  // Comes last because it needs the calibration tables and the pin directions set above. With an
  // offset of -1 and a gain of 0.005, 0 V is sent as code 200.
  PAB4_AnalogOut(0, 0.0f);
  PAB4_AnalogOut(1, 0.0f);
  return mask;
}

int PAB4_GetLibVersion() { return 0x203; }

float PAB4_Read_AD_CalibrationGain(int channel) {
  // A wrong channel gives the same mark as an invalid text, without reading the EEPROM.
  return channel_ok(channel) ? IoboardReadGain(ad_text(channel)) : kIoboardInvalid;
}

float PAB4_Read_AD_CalibrationOffset(int channel) {
  return channel_ok(channel) ? IoboardReadOffset(ad_text(channel) + kOffsetText) : kIoboardInvalid;
}

float PAB4_Read_DA_CalibrationGain(int channel) {
  return channel_ok(channel) ? IoboardReadOutputGain(da_text(channel)) : kIoboardInvalid;
}

float PAB4_Read_DA_CalibrationOffset(int channel) {
  return channel_ok(channel) ? IoboardReadOffset(da_text(channel) + kOffsetText) : kIoboardInvalid;
}

void PAB4_SetDelay(int ms) {
  if (ms >= 0 && ms <= kIoboardMaxDelay) PAB4_Delay = int16_t(ms);
}

int PAB4_GetDelay() { return PAB4_Delay; }

float PAB4_AnalogIn(int channel) {
  if (!channel_ok(channel)) return 0.0f;
  select_channel(channel);
  // Waits between selecting and converting, and only if the channel differs from the last one read
  // here. PAB4_AnanlogInSetChannel does not count as a read.
  if (PAB4_Delay != 0 && channel != PAB4_iAIChannel) DelayMs(unsigned(PAB4_Delay));
  PAB4_iAIChannel = int16_t(channel);
  float v = float(IoboardConvert()) * PAB4_fAD_Gain[channel] + PAB4_fAD_Offset[channel];
  // Limited at the top only, so a negative offset can give a value below 0.
  return v > kFullScale[channel] ? kFullScale[channel] : v;
}

void PAB4_AnanlogInSetChannel(int channel) {
  if (channel_ok(channel)) select_channel(channel);
}

// Converts the channel selected last on port 0. Digital and analog output writes clear the
// selector bits, so after one of them this reads channel 0 until a channel is selected again.
int PAB4_AnalogInHex() { return IoboardConvert(); }

float PAB4_AnalogInHexToFloat(int raw, int channel) {
  if (!channel_ok(channel)) return 0.0f;
  float v = float(raw) * PAB4_fAD_Gain[channel] + PAB4_fAD_Offset[channel];
  if (v < 0.0f) v = 0.0f;
  return v > kFullScale[channel] ? kFullScale[channel] : v;
}

void PAB4_AnalogOut(int channel, float volts) {
  if (!channel_ok(channel)) return;
  send_code(channel, IoboardOutputCode(volts, PAB4_fDA_Gain[channel], PAB4_fDA_Offset[channel]));
}

int PAB4_Read_All_DI() { return inp(kIoboardPort0) & PAB4_DI_Mask; }

int PAB4_Read_One_DI(int bit) { return IoboardBit(PAB4_Read_All_DI(), bit); }

void PAB4_Write_All_DO(int bits) {
  PAB4_iMem_DO = int16_t(bits & PAB4_DO_Mask);
  write_port0(PAB4_iMem_DO);
}

void PAB4_Write_One_DO(int bit, int on) {
  // The mask is applied after the bit change, so with the mask at 7 setting bit 3 or higher has no
  // effect.
  PAB4_iMem_DO = int16_t(IoboardWithBit(PAB4_iMem_DO, bit, on) & PAB4_DO_Mask);
  write_port0(PAB4_iMem_DO);
}

int PAB4_Read_All_DO() { return PAB4_iMem_DO; }

int PAB4_Read_One_DO(int bit) { return IoboardBit(PAB4_iMem_DO, bit); }
