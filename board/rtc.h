// The real-time clock on its three-wire interface: chip enable PIO12, data
// PIO13, clock PIO26 (shared).
#pragma once

#include <cstdint>

struct TimeDate {
  uint16_t year;  // full year
  uint8_t month;
  uint8_t day;
  uint8_t weekday;  // 0-6
  uint8_t hour;
  uint8_t minute;
  uint8_t sec;
};

constexpr int kRtcRegisters = 8;

void ReadRTC(int reg, uint16_t* dst);
void WriteRTC(int reg, uint8_t value);
void ReadRTC_Burst(uint8_t* buf8);
void WriteRTC_Burst(const uint8_t* buf8);
void GetTimeDate(TimeDate* td);
