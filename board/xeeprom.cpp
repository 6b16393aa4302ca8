/*
 * Reads and writes a serial EEPROM by driving its clock and data pins in software. A transfer
 * polls the device until it answers, sends the byte address, moves the data and ends with a stop.
 * Reads add a second start after the address to switch direction. XEE_Err holds the latest
 * acknowledge result and gates the clock, so the helpers depend on it and on the pins chosen by
 * XEE_Init. XEE_MultiWrite_A builds on XEE_MultiWrite for data that crosses pages or blocks.
 */
#include "board/xeeprom.h"

#include <cstddef>

#include "board/pio.h"

int XEE_CLK_Pin = 26;
int XEE_DATA_Pin = 10;
int XEE_WP_Pin = 0;
int XEE_DATA_InMode = 2;
int16_t XEE_Err;
int16_t XEE_WaitAckCount;

namespace {

constexpr uint8_t kSelectWrite = 0xA0;
constexpr int kErrBlock = -10, kErrByte = -9, kErrRange = -2, kErrNoAck = -1;

// Board codes by pin group: A has its data on PIO14 with the pull resistor,
// B on PIO10 with the board's own pull-up.
constexpr int kGroupA[] = {850, 851, 852};
constexpr int kGroupB[] = {840, 841, 860, 861, 870, 871};

template <std::size_t N>
bool listed(const int (&codes)[N], int code) {
  for (int c : codes)
    if (c == code) return true;
  return false;
}

bool block_ok(int block) { return block >= 0 && block < kXeeBlocks; }
bool byte_ok(int byte) { return byte >= 0 && byte < kXeeBlockSize; }
int check(int block, int byte) { return !block_ok(block) ? kErrBlock : !byte_ok(byte) ? kErrByte : 0; }
// Block 3 is selected with 0xA6 for writing and 0xA7 for reading.
uint8_t select_write(int block) { return uint8_t(kSelectWrite + 2 * block); }

void clock(int level) {
  // Clock changes are dropped while XEE_Err is set. After a missing acknowledge the clock
  // therefore stays high and the remaining bits produce no edges.
  if (!XEE_Err) SetPio(XEE_CLK_Pin, level);
}

void data(int level) { SetPio(XEE_DATA_Pin, level); }

void start() {
  SetPioDir(XEE_DATA_Pin, 0);
  data(1);
  clock(1);
  // Cleared before data falls so that clock(0) below takes effect. After a missing acknowledge the
  // clock is already high, so the skipped clock(1) loses nothing.
  XEE_Err = 0;
  data(0);
  clock(0);
}

// Leaves the clock high.
void stop() {
  data(0);
  clock(1);
  data(1);
}

int read_ack() {
  // The data line is released before the clock rises so the device can pull it low; low means
  // acknowledged.
  SetPioDir(XEE_DATA_Pin, XEE_DATA_InMode);
  clock(1);
  XEE_Err = GetPio(XEE_DATA_Pin) ? 1 : 0;
  clock(0);
  SetPioDir(XEE_DATA_Pin, 0);
  return XEE_Err;
}

void master_ack() {
  data(0);
  clock(1);
  clock(0);
  SetPioDir(XEE_DATA_Pin, XEE_DATA_InMode);
}

void write_byte(uint8_t value) {
  for (int i = 7; i >= 0; --i) {
    data((value >> i) & 1);
    clock(1);
    clock(0);
  }
}

uint8_t read_byte() {
  SetPioDir(XEE_DATA_Pin, XEE_DATA_InMode);
  uint8_t v = 0;
  for (int i = 0; i < 8; ++i) {
    clock(1);
    v = uint8_t((v << 1) | (GetPio(XEE_DATA_Pin) ? 1 : 0));
    clock(0);
  }
  SetPioDir(XEE_DATA_Pin, 0);
  return v;
}

// Waits out a write cycle in progress; skipped while no device answered.
void poll_ack(uint8_t select) {
  if (XEE_Err) return;
  for (int attempt = 1; attempt <= kXeePollAttempts; ++attempt) {
    XEE_Err = 0;
    start();
    write_byte(select);
    if (!read_ack()) {
      XEE_WaitAckCount = int16_t(attempt);
      return;
    }
  }
  // Success on the last attempt leaves the same count, so only XEE_Err tells the two apart.
  XEE_WaitAckCount = int16_t(kXeePollAttempts);
}

void address_phase(int block, int byte) {
  poll_ack(select_write(block));
  write_byte(uint8_t(byte));
  read_ack();
}

void begin_read(int block) {
  // Data goes high while the clock is still low; raising it with the clock high would signal a
  // stop.
  data(1);
  clock(1);
  start();
  write_byte(uint8_t(select_write(block) + 1));
  read_ack();
}

}  // namespace

void XEE_Init(int clk, int data_pin, int wp, int pull) {
  XEE_CLK_Pin = clk;
  XEE_DATA_Pin = data_pin;
  XEE_WP_Pin = wp;
  // Mode 1 is used when the pin's own pull resistor is wanted, mode 2 when the board supplies one.
  XEE_DATA_InMode = pull ? 1 : 2;
  SetPioDir(XEE_CLK_Pin, 0);
  SetPioDir(XEE_DATA_Pin, 0);
  SetPioDir(XEE_WP_Pin, 0);
}

int XEE_InitByName(int board_code) {
  if (listed(kGroupA, board_code)) {
    XEE_Init(26, 14, 0, 1);
    return 0;
  }
  if (listed(kGroupB, board_code)) {
    XEE_Init(26, 10, 0, 0);
    return 0;
  }
  return -1;
}

// A transfer that the device did not acknowledge still runs to its stop and
// then gives kErrNoAck; the bytes read are the idle level of the data line.
int XEE_MultiRead(int block, int byte, int count, void* buf) {
  if (int e = check(block, byte)) return e;
  if (count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buf);
  address_phase(block, byte);
  // Saved now, because the start in begin_read clears XEE_Err.
  bool nack = XEE_Err != 0;
  begin_read(block);
  nack = nack || XEE_Err != 0;
  out[0] = read_byte();
  for (int i = 1; i < count; ++i) {
    // Acknowledging asks for another byte. The last byte is left unacknowledged, which ends the
    // read.
    master_ack();
    out[i] = read_byte();
  }
  stop();
  return nack ? kErrNoAck : 0;
}

// The byte as read, also when the device did not answer.
int XEE_RandomRead(int block, int byte) {
  uint8_t v = 0;
  int e = XEE_MultiRead(block, byte, 1, &v);
  return e != 0 && e != kErrNoAck ? e : v;
}

// Sends no byte address, so the byte comes from the device's current position. A missing
// acknowledge is not reported.
int XEE_ReadNext(int block) {
  if (!block_ok(block)) return kErrBlock;
  poll_ack(uint8_t(select_write(block) + 1));
  uint8_t v = read_byte();
  stop();
  return v;
}

// Does not split at page ends, where an EEPROM wraps to the start of the page, so the caller must
// stay within one page.
int XEE_MultiWrite(int block, int byte, int count, const void* buf) {
  if (int e = check(block, byte)) return e;
  const auto* in = static_cast<const uint8_t*>(buf);
  address_phase(block, byte);
  bool nack = XEE_Err != 0;
  for (int i = 0; i < count; ++i) {
    write_byte(in[i]);
    nack = read_ack() != 0 || nack;
  }
  stop();
  return nack ? kErrNoAck : 0;
}

int XEE_RandomWrite(int block, int byte, int value) {
  uint8_t v = uint8_t(value);
  return XEE_MultiWrite(block, byte, 1, &v);
}

int XEE_MultiWrite_A(int block, int byte, int count, const void* buf) {
  if (count <= 0) return 0;
  if (!byte_ok(byte)) return kErrByte;
  // The whole range is checked before the first write, so a request that runs past the end changes
  // nothing.
  if (!block_ok(block) || block * kXeeBlockSize + byte + count > kXeeSize) return kErrRange;
  const auto* in = static_cast<const uint8_t*>(buf);
  int result = 0;
  while (count > 0) {
    // The first piece only fills up the current page. Were a page 16 bytes, 20 bytes from offset
    // 10 would go out as 6 and 14.
    int n = kXeePageSize - byte % kXeePageSize;
    if (n > count) n = count;
    // A failed piece does not stop the later ones; the last error is returned.
    if (int r = XEE_MultiWrite(block, byte, n, in)) result = r;
    in += n;
    count -= n;
    byte += n;
    if (byte >= kXeeBlockSize) {
      byte = 0;
      ++block;
    }
  }
  return result;
}

void XEE_WriteEnable() { SetPio(XEE_WP_Pin, 0); }

void XEE_WriteProtect() {
  // Polling first gives a write cycle in progress time to finish before the protect pin rises.
  poll_ack(kSelectWrite);
  SetPio(XEE_WP_Pin, 1);
}
