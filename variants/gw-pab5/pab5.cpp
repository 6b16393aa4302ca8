/*
 * Drives the PAB5 board's converters and digital lines, turning codes into volts and back with the
 * gains and offsets held in globals. PAB5_Init has to run first, since it loads that calibration
 * and sets the pin directions. Port 0 carries both the output bits and the channel select, so the
 * PAB5_iMem_DO copy is merged into each channel change. The two converters share the data and
 * clock pins, so each transfer first sets the data pin's direction.
 */
#include "variants/gw-pab5/pab5.h"

#include "board/pio.h"
#include "board/timebase.h"
#include "board/xeeprom.h"
#include "platform/cpu.h"
#include "user/ioboard.h"
#include "variants/gw-pab5/pio10.h"

int16_t PAB5_iMem_DO = 0;
int16_t PAB5_Delay = 0;
int16_t PAB5_iAIChannel = 0;
float PAB5_fAD_Gain, PAB5_fAD_Offset, PAB5_fDA_Gain, PAB5_fDA_Offset;

namespace {

constexpr int kMask = 0x0F;
constexpr int kSelectShift = 6;  // channel select: port 0 bits 6-7
constexpr float kLimit = 5.0f;
// 4095 steps span 10 V, so with the default offset code 0 is -5 V and code 4095 is +5 V.
constexpr float kDefaultGain = 10.0f / 4095.0f;
constexpr float kDefaultOffset = -5.0f;
constexpr int kAdGainText = 0, kAdOffsetText = 8, kDaGainText = 16, kDaOffsetText = 24;

bool channel_ok(int channel) { return channel >= 0 && channel < kPab5Channels; }

void write_port0(int value) { outp(kIoboardPort0, uint8_t(value)); }

// Channel 2 with outputs 0101 writes 0x85: the outputs hold while the selector changes.
void select_channel(int channel) { write_port0(channel << kSelectShift | PAB5_iMem_DO); }

float limited(float v) { return v < -kLimit ? -kLimit : v > kLimit ? kLimit : v; }

// The input converter drives PIO14 (with its pull resistor); the output
// converter takes its data on the same pin.
int convert() {
  SetDio14Dir(1);
  return IoboardConvert();
}

}  // namespace

int PAB5_Init() {
  SetDio9Dir(0);
  SetDio9High();
  XEE_InitByName(kPab5BoardCode);
  PAB5_iMem_DO = 0;
  write_port0(0);
  PAB5_Delay = 0;
  int mask = 0;
  // Each unusable text sets its own bit and leaves its default in place. A bad input offset and a
  // bad output gain return 2 + 4 = 6.
  PAB5_fAD_Gain = IoboardCalibrationOr(PAB5_Read_AD_CalibrationGain(), kDefaultGain, 1, &mask);
  PAB5_fAD_Offset = IoboardCalibrationOr(PAB5_Read_AD_CalibrationOffset(), kDefaultOffset, 2, &mask);
  PAB5_fDA_Gain = IoboardCalibrationOr(PAB5_Read_DA_CalibrationGain(), kDefaultGain, 4, &mask);
  PAB5_fDA_Offset = IoboardCalibrationOr(PAB5_Read_DA_CalibrationOffset(), kDefaultOffset, 8, &mask);
  SetDio4Dir(0);
  SetDio9Dir(0);
  SetDio9High();
  SetTo0Dir(0);
  SetTo0High();
  // Comes last because it needs both the output calibration and the pin directions set above.
  PAB5_AnalogOut(0, 0.0f);
  return mask;
}

int PAB5_GetLibVersion() { return 0x203; }

float PAB5_Read_AD_CalibrationGain() { return IoboardReadGain(kAdGainText); }
float PAB5_Read_AD_CalibrationOffset() { return IoboardReadOffset(kAdOffsetText); }
// A zero gain is refused here, since IoboardOutputCode divides by it.
float PAB5_Read_DA_CalibrationGain() { return IoboardReadOutputGain(kDaGainText); }
float PAB5_Read_DA_CalibrationOffset() { return IoboardReadOffset(kDaOffsetText); }

void PAB5_SetDelay(int ms) {
  if (ms >= 0 && ms <= kIoboardMaxDelay) PAB5_Delay = int16_t(ms);
}

int PAB5_GetDelay() { return PAB5_Delay; }

float PAB5_AnalogIn(int channel) {
  if (!channel_ok(channel)) return 0.0f;
  select_channel(channel);
  // The wait applies only when the channel differs from the last one read by this method.
  if (PAB5_Delay != 0 && channel != PAB5_iAIChannel) DelayMs(unsigned(PAB5_Delay));
  PAB5_iAIChannel = int16_t(channel);
  return PAB5_AnalogInHexToFloat(convert());
}

// Neither waits nor updates PAB5_iAIChannel, so any delay before PAB5_AnalogInHex is up to the
// caller.
void PAB5_AnanlogInSetChannel(int channel) {
  if (channel_ok(channel)) select_channel(channel);
}

int PAB5_AnalogInHex() { return convert(); }

float PAB5_AnalogInHexToFloat(int raw) { return limited(float(raw) * PAB5_fAD_Gain + PAB5_fAD_Offset); }

void PAB5_AnalogOut(int, float volts) {
  int code = IoboardOutputCode(volts, PAB5_fDA_Gain, PAB5_fDA_Offset);
  // Takes the data pin back, as convert() leaves it an input.
  SetDio14Dir(0);
  SetDio4Low();
  SetTo0Low();
  // Twelve bits go out, highest first, each set before its clock pulse.
  for (int bit = 11; bit >= 0; --bit) {
    if ((code >> bit) & 1)
      SetDio14High();
    else
      SetDio14Low();
    SetDio4High();
    SetDio4Low();
  }
  SetTo0High();
}

int PAB5_Read_All_DI() { return inp(kIoboardPort0) & kMask; }

int PAB5_Read_One_DI(int bit) { return IoboardBit(PAB5_Read_All_DI(), bit); }

void PAB5_Write_All_DO(int bits) {
  PAB5_iMem_DO = int16_t(bits & kMask);
  write_port0(PAB5_iMem_DO);
}

void PAB5_Write_One_DO(int bit, int on) {
  // The mask drops bits 4 and up, which keeps a bit number of 6 or 7 out of the channel select.
  PAB5_iMem_DO = int16_t(IoboardWithBit(PAB5_iMem_DO, bit, on) & kMask);
  write_port0(PAB5_iMem_DO);
}

int PAB5_Read_All_DO() { return PAB5_iMem_DO; }

int PAB5_Read_One_DO(int bit) { return IoboardBit(PAB5_iMem_DO, bit); }
