/*
 * Drives a serial EEPROM by setting and sampling I/O pins, and keeps the network identity in one
 * of its blocks. A transfer selects the device and sends the address with EE_WAITREADY_AND_START,
 * moves its data bytes, and closes with EE_Stop. The steps share the pin numbers and geometry set
 * by _EE_Init, the last acknowledge result in EE_Err, and EE_bWrite, which marks a write not yet
 * followed by an answered select. The identity functions sit on top of these transfers, adding a
 * check byte and reporting bad reads through IpErrno.
 */
#include "board/eeprom.h"

#include <cstring>

#include "board/pio.h"
#include "board/timebase.h"

int CLK_Pin = 26;
int DATA_Pin = 3;
int WP_Pin = 2;
int DATA_InMode = 1;
int16_t EE_Type = 128;
int16_t EE_BlockNo = 64;
int16_t EE_PageSize = 64;
uint8_t EE_CtrlByte = 0xA0;
int16_t EE_Err;
int16_t EE_bWrite;
int16_t WaitAckCount;
uint16_t IpErrno;

namespace {

constexpr uint8_t kSelectWrite = 0xA0;
constexpr int kPollAttempts = 10;
constexpr int kPollings = 3;
constexpr int kIdentityTries = 3;

bool wide_address() { return EE_Type == 128 || EE_Type == 1024; }

bool address_ok(int block, int byte) { return block >= 0 && block < EE_BlockNo && byte >= 0 && byte < kEeBlockSize; }

// The block number travels in the select byte where the address bytes cannot hold it. Type 16
// block 3 gives 0xA6; type 1024 block 300 gives 0xA2, and its low eight bits, 44, follow as the
// first address byte.
uint8_t select_byte(int block) {
  if (EE_Type == 128) return kSelectWrite;
  if (EE_Type == 1024) return uint8_t(kSelectWrite + (block >= 256 ? 2 : 0));
  return uint8_t(kSelectWrite + 2 * block);
}

}  // namespace

// A type other than 128 and 1024 is set up as type 16.
int _EE_Init(int type, int clk, int data, int wp, int pull) {
  if (type == 128) {
    EE_Type = 128, EE_BlockNo = 64, EE_PageSize = 64;
  } else if (type == 1024) {
    EE_Type = 1024, EE_BlockNo = 512, EE_PageSize = 256;
  } else {
    EE_Type = 16, EE_BlockNo = 8, EE_PageSize = 16;
  }
  CLK_Pin = clk;
  DATA_Pin = data;
  WP_Pin = wp;
  DATA_InMode = pull ? 1 : 2;
  EE_Err = 0;
  EE_bWrite = 0;
  SetPio(DATA_Pin, 1);  // idle level: no edge on the data line
  SetPio(WP_Pin, 1);
  SetPioDir(CLK_Pin, 0);
  SetPioDir(DATA_Pin, 0);
  SetPioDir(WP_Pin, 0);
  return 0;
}

void EE_Clock(int level) {
  if (!EE_Err) SetPio(CLK_Pin, level);
}

void EE_BITWRITE(int level) { SetPio(DATA_Pin, level); }

void EE_Start() {
  SetPioDir(DATA_Pin, 0);
  EE_BITWRITE(1);
  EE_Clock(1);
  EE_Err = 0;
  EE_BITWRITE(0);
  EE_Clock(0);
}

void EE_Stop() {
  EE_BITWRITE(0);
  EE_Clock(1);
  EE_BITWRITE(1);
  EE_Clock(0);
}

// The data pin turns to input so that the device can pull it low. A low level sampled while the
// clock is high is the acknowledge and returns 0; a high level returns 1.
int EE_ReadAck() {
  SetPioDir(DATA_Pin, DATA_InMode);
  EE_Clock(1);
  EE_Err = GetPio(DATA_Pin) ? 1 : 0;
  EE_Clock(0);
  SetPioDir(DATA_Pin, 0);
  return EE_Err;
}

void EE_SendAck() {
  EE_BITWRITE(0);
  EE_Clock(1);
  EE_Clock(0);
}

// Sends the most significant bit first. The data line changes only while the clock is low, because
// a change during a high clock means start or stop on this bus.
void EE_WRITEBYTE(uint8_t value) {
  for (int i = 7; i >= 0; --i) {
    EE_BITWRITE((value >> i) & 1);
    EE_Clock(1);
    EE_Clock(0);
  }
}

uint8_t EE_ReadByte() {
  SetPioDir(DATA_Pin, DATA_InMode);
  uint8_t v = 0;
  for (int i = 0; i < 8; ++i) {
    EE_Clock(1);
    v = uint8_t((v << 1) | (GetPio(DATA_Pin) ? 1 : 0));
    EE_Clock(0);
  }
  SetPioDir(DATA_Pin, 0);
  return v;
}

// Acknowledge polling: also waits out the write cycle of a previous write.
int EE_INITWRITEMODE(uint8_t select) {
  int failed = 0;
  for (int attempt = 1; attempt <= kPollAttempts; ++attempt) {
    EE_Start();
    EE_WRITEBYTE(select);
    // An answered select leaves the transfer open, so the caller must go on with the address or
    // send the stop itself. Only the last failed attempt sends a stop here.
    if (!EE_ReadAck()) {
      EE_bWrite = 0;
      break;
    }
    ++failed;
    if (attempt == kPollAttempts) {
      EE_Stop();
      break;
    }
    Delay2(1);
  }
  WaitAckCount = int16_t(failed);
  return EE_Err;
}

// Gives up after three rounds of EE_INITWRITEMODE, at most 30 selects. On 0 the address has been
// sent and the bus is still open; on -1 the stop has already been issued.
int EE_WAITREADY_AND_START(int byte, int block) {
  EE_CtrlByte = select_byte(block);
  int polls = 0;
  while (EE_INITWRITEMODE(EE_CtrlByte))
    if (++polls == kPollings) return -1;
  if (wide_address()) {
    EE_WRITEBYTE(uint8_t(block));
    if (EE_ReadAck()) {
      EE_Stop();
      return -1;
    }
  }
  EE_WRITEBYTE(uint8_t(byte));
  if (EE_ReadAck()) {
    EE_Stop();
    return -1;
  }
  return 0;
}

// Repeated start with the read select byte: 0 when the device answered.
static int begin_read() {
  EE_Start();
  // The lowest bit of the select byte asks for reading, so 0xA0 becomes 0xA1; the address sent
  // before stays in effect.
  EE_WRITEBYTE(uint8_t(EE_CtrlByte + 1));
  return EE_ReadAck();
}

int EE_MultiRead(int block, int byte, int count, void* buf) {
  if (count == 0) return 0;
  // Only the starting address is checked; the count may carry the read past the end of the block.
  if (count < 0 || !address_ok(block, byte)) return -1;
  if (EE_WAITREADY_AND_START(byte, block)) return -1;
  if (begin_read()) {
    EE_Stop();
    return -1;
  }
  auto* out = static_cast<uint8_t*>(buf);
  out[0] = EE_ReadByte();
  for (int i = 1; i < count; ++i) {
    EE_SendAck();
    out[i] = EE_ReadByte();
  }
  EE_Stop();
  return 0;
}

int EE_MultiWrite(int block, int byte, int count, const void* buf) {
  if (count == 0) return 0;
  if (count < 0 || !address_ok(block, byte)) return -1;
  // With 64-byte pages, byte 60 takes 4 bytes (60 + 4 = 64) but not 5.
  if (byte % EE_PageSize + count > EE_PageSize) return -1;  // the device would wrap inside the page
  if (EE_WAITREADY_AND_START(byte, block)) return -1;
  const auto* in = static_cast<const uint8_t*>(buf);
  for (int i = 0; i < count; ++i) {
    EE_WRITEBYTE(in[i]);
    // Leaving the loop here keeps EE_Err set, which is what the test after the stop relies on.
    // Bytes acknowledged earlier may already have been taken by the device.
    if (EE_ReadAck()) break;
  }
  EE_Stop();
  if (EE_Err) return -1;
  EE_bWrite = 1;
  return 0;
}

int EE_RandomRead(int block, int byte) {
  if (!address_ok(block, byte)) return -1;
  if (EE_WAITREADY_AND_START(byte, block)) return -1;
  int value = 0xFF;
  if (!begin_read()) value = EE_ReadByte();
  EE_Stop();
  return value;
}

int EE_RandomWrite(int block, int byte, int value) {
  if (!address_ok(block, byte)) return -1;
  if (EE_WAITREADY_AND_START(byte, block)) return -1;
  EE_WRITEBYTE(uint8_t(value));
  EE_ReadAck();
  EE_Stop();
  if (EE_Err) return -1;
  EE_bWrite = 1;
  return 0;
}

void EE_WriteEnable() { SetPio(WP_Pin, 0); }

void EE_WriteProtect() {
  // When the select goes unanswered, EE_INITWRITEMODE has issued the stop itself, so only the
  // answered case needs one. The protect pin goes high either way.
  if (EE_bWrite && !EE_INITWRITEMODE(kSelectWrite)) EE_Stop();
  SetPio(WP_Pin, 1);
}

// --- block 7 -------------------------------------------------------------------

namespace {

// Places a value and its separate check byte within the identity block, with the IpErrno bit that
// reports it.
struct IdentityValue {
  int pos;
  int len;
  int check_pos;
  uint16_t err_bit;
};

constexpr IdentityValue kIp{kEeIp, 4, kEeIpCheck, kIpErrIp};
constexpr IdentityValue kMask{kEeMask, 4, kEeMaskCheck, kIpErrMask};
constexpr IdentityValue kGateway{kEeGateway, 4, kEeGatewayCheck, kIpErrGateway};
constexpr IdentityValue kEid{kEeEid, 6, kEeEidCheck, kIpErrEid};

// The check is the inverted byte sum modulo 256: 192, 168, 1, 10 add up to 371, which leaves 115
// and gives 140. Erased bytes fail it, since four of 0xFF give 3, not 0xFF.
uint8_t check_of(const uint8_t* p, int n) {
  uint8_t sum = 0;
  for (int i = 0; i < n; ++i) sum = uint8_t(sum + p[i]);
  return uint8_t(~sum);
}

// The value and its check byte as stored, both read without error.
bool read_identity(const IdentityValue& v, uint8_t* buf, uint8_t* check) {
  return EE_MultiRead(kEeBlockIdentity, v.pos, v.len, buf) == 0 &&
         EE_MultiRead(kEeBlockIdentity, v.check_pos, 1, check) == 0;
}

// Reads straight into the caller's buffer, so after three failures it may hold unverified bytes
// and only the IpErrno bit tells. A match clears just this value's bit.
void get_identity(const IdentityValue& v, void* out) {
  auto* buf = static_cast<uint8_t*>(out);
  for (int t = 0; t < kIdentityTries; ++t) {
    uint8_t check = 0;
    if (read_identity(v, buf, &check) && check == check_of(buf, v.len)) {
      IpErrno &= uint16_t(~v.err_bit);
      return;
    }
  }
  IpErrno |= v.err_bit;
}

int set_identity(const IdentityValue& v, const void* in) {
  const auto* buf = static_cast<const uint8_t*>(in);
  uint8_t check = check_of(buf, v.len);
  // Protection is lifted for both writes and restored before any return, even when one of them
  // failed.
  EE_WriteEnable();
  int data_rc = EE_MultiWrite(kEeBlockIdentity, v.pos, v.len, buf);
  int check_rc = EE_RandomWrite(kEeBlockIdentity, v.check_pos, check);
  EE_WriteProtect();
  if (data_rc || check_rc) return -1;
  // Six bytes hold the longest value, the one described by kEid; a longer one needs a larger
  // buffer.
  uint8_t back[6];
  uint8_t back_check = 0;
  if (!read_identity(v, back, &back_check)) return -1;
  return std::memcmp(back, buf, size_t(v.len)) == 0 && back_check == check ? 0 : -1;
}

}  // namespace

void GetIp(void* buf4) { get_identity(kIp, buf4); }
void GetMask(void* buf4) { get_identity(kMask, buf4); }
void GetGateway(void* buf4) { get_identity(kGateway, buf4); }
void GetEid(void* buf6) { get_identity(kEid, buf6); }
int SetIp(const void* buf4) { return set_identity(kIp, buf4); }
int SetMask(const void* buf4) { return set_identity(kMask, buf4); }
int SetGateway(const void* buf4) { return set_identity(kGateway, buf4); }
int SetEid(const void* buf6) { return set_identity(kEid, buf6); }
