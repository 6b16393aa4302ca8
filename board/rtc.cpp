/*
 * Talks to the clock chip by toggling pins: a transfer raises the enable line, sends a command
 * byte and then moves data bytes, lowest bit first. Single-register and burst calls differ only in
 * command and length. The data pin rests as an output, and only ReadTransfer turns it round, so
 * WriteTransfer relies on it being turned back.
 */
#include "board/rtc.h"

#include "board/pio.h"
#include "platform/cpu.h"

namespace {

constexpr int kEnablePin = 12, kDataPin = 13;
constexpr uint16_t kDataReg = 0xFF74, kDirReg = 0xFF72;
constexpr uint8_t kBurstRead = 0xBF, kBurstWrite = 0xBE;

// Each line change masks interrupts for its read-modify-write and enables
// them again afterwards.
void ChangeBit(uint16_t port, int pin, bool set) {
  disable();
  uint16_t v = inpw(port);
  uint16_t bit = uint16_t(1u << pin);
  outpw(port, set ? uint16_t(v | bit) : uint16_t(v & ~bit));
  enable();
}

void Enable(bool on) { ChangeBit(kDataReg, kEnablePin, on); }
void Data(bool level) { ChangeBit(kDataReg, kDataPin, level); }
void DataInput(bool input) { ChangeBit(kDirReg, kDataPin, input); }

void SendByte(uint8_t b) {
  for (int i = 0; i < 8; ++i) {
    Data((b >> i) & 1);
    ClockHighLow();
  }
}

uint8_t ReceiveByte() {
  uint8_t b = 0;
  for (int i = 0; i < 8; ++i) {
    // The bit is sampled before the pulse, because the falling edge that ended the previous bit
    // has already put this one on the line.
    if (GetPio(kDataPin)) b = uint8_t(b | (1u << i));
    ClockHighLow();
  }
  return b;
}

void WriteTransfer(uint8_t command, const uint8_t* data, int count) {
  // The shared clock must be low before enable rises, or the first command bit would lack a clean
  // rising edge.
  ClockLow();
  Enable(true);
  SendByte(command);
  for (int i = 0; i < count; ++i) SendByte(data[i]);
  Enable(false);
}

void ReadTransfer(uint8_t command, uint8_t* data, int count) {
  ClockLow();
  Enable(true);
  SendByte(command);
  DataInput(true);
  for (int i = 0; i < count; ++i) data[i] = ReceiveByte();
  Enable(false);
  DataInput(false);
}

int Bcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

}  // namespace

void ReadRTC(int reg, uint16_t* dst) {
  uint8_t v = 0;
  ReadTransfer(uint8_t(0x81 + 2 * reg), &v, 1);
  *dst = v;
}

// The value goes out unconverted, so the caller supplies BCD. Register 2 is written with command
// 0x84 and read with 0x85.
void WriteRTC(int reg, uint8_t value) { WriteTransfer(uint8_t(0x80 + 2 * reg), &value, 1); }

void ReadRTC_Burst(uint8_t* buf8) { ReadTransfer(kBurstRead, buf8, kRtcRegisters); }

void WriteRTC_Burst(const uint8_t* buf8) { WriteTransfer(kBurstWrite, buf8, kRtcRegisters); }

void GetTimeDate(TimeDate* td) {
  uint8_t r[kRtcRegisters];
  ReadRTC_Burst(r);
  td->year = uint16_t(2000 + Bcd(r[6]));
  td->month = uint8_t(Bcd(r[4]));
  td->day = uint8_t(Bcd(r[3]));
  td->weekday = uint8_t(r[5] - 1);
  td->hour = uint8_t(Bcd(r[2]));
  td->minute = uint8_t(Bcd(r[1]));
  // Bit 7 is not part of the seconds and is masked off: 0xC5 gives 45.
  td->sec = uint8_t(((r[0] >> 4) & 7) * 10 + (r[0] & 0x0F));
}
