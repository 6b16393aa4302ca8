// Request PDUs and reply storage of the Modbus masters. The given function
// code picks the local table; the code on the line is the code modulo 100.
#include "modbus/master.h"
#include "modbus/modbus.h"

namespace {

// Turns a master's function code into a request PDU and puts the data of a read reply back into
// local memory. targetOf maps the code to a kind of access and a local table, and the other
// functions all start from that mapping, so a new code has to be added there. Codes above 100 use
// the same line code with the other local table: 102 is sent as 2 but keeps its bits in the DO
// table, where plain 2 uses DI. Ranges are checked against the table before any entry is read or
// written.
enum class Kind { ReadBits, ReadRegs, WriteBit, WriteReg, WriteBits, WriteRegs, None };

// At most one of bits and regs is set; size counts table entries, not bytes. The defaults describe
// a code that is not accepted.
struct Target {
  Kind kind = Kind::None;
  uint8_t* bits = nullptr;
  int16_t* regs = nullptr;
  int16_t size = 0;
};

Target bitsOf(Kind k, uint8_t* table, int16_t size) { return {k, table, nullptr, size}; }
Target regsOf(Kind k, int16_t* table, int16_t size) { return {k, nullptr, table, size}; }

Target targetOf(uint8_t function) {
  switch (function) {
    case 1:
    case 102:
      return bitsOf(Kind::ReadBits, iMemory_MB_DO, gMemory_Size_DO);
    case 2:
      return bitsOf(Kind::ReadBits, iMemory_MB_DI, gMemory_Size_DI);
    case 3:
    case 104:
      return regsOf(Kind::ReadRegs, iMemory_MB_AO, gMemory_Size_AO);
    case 4:
      return regsOf(Kind::ReadRegs, iMemory_MB_AI, gMemory_Size_AI);
    case 5:
      return bitsOf(Kind::WriteBit, iMemory_MB_DO, gMemory_Size_DO);
    case 105:
      return bitsOf(Kind::WriteBit, iMemory_MB_DI, gMemory_Size_DI);
    case 6:
      return regsOf(Kind::WriteReg, iMemory_MB_AO, gMemory_Size_AO);
    case 106:
      return regsOf(Kind::WriteReg, iMemory_MB_AI, gMemory_Size_AI);
    case 15:
      return bitsOf(Kind::WriteBits, iMemory_MB_DO, gMemory_Size_DO);
    case 115:
      return bitsOf(Kind::WriteBits, iMemory_MB_DI, gMemory_Size_DI);
    case 16:
      return regsOf(Kind::WriteRegs, iMemory_MB_AO, gMemory_Size_AO);
    case 116:
      return regsOf(Kind::WriteRegs, iMemory_MB_AI, gMemory_Size_AI);
    default:
      return {};
  }
}

// Single writes always touch one entry, whatever count says.
bool single(Kind k) { return k == Kind::WriteBit || k == Kind::WriteReg; }

// Whether the entries the request touches lie inside the local table.
bool inTable(const Target& t, int16_t local, int16_t count) {
  if (t.kind == Kind::None || (t.bits == nullptr && t.regs == nullptr)) return false;
  int n = single(t.kind) ? 1 : count;
  // The sum is computed as int, so two large int16_t values cannot wrap. With size 100, local 90
  // and count 10 pass, count 11 does not.
  return local >= 0 && n >= 0 && local + n <= t.size;
}

// Modbus sends the high byte first: 300 (0x012C) becomes 01 2C.
void put16(uint8_t* p, int v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

int BuildMasterPdu(uint8_t* out, int cap, uint8_t function, int16_t local, int16_t remote, int16_t count) {
  Target t = targetOf(function);
  if (!inTable(t, local, count)) return -1;
  // Bits are packed eight to a byte and rounded up: 10 bits take 2 bytes, which makes a PDU of 8.
  int bytes = t.kind == Kind::WriteBits ? (count + 7) / 8 : t.kind == Kind::WriteRegs ? 2 * count : 0;
  int n = (t.kind == Kind::WriteBits || t.kind == Kind::WriteRegs) ? 6 + bytes : 5;
  // The byte count travels in a single byte, so 127 registers (254 bytes) are the most a write can
  // carry. out is still untouched when this fails.
  if (n > cap || bytes > 255) return -1;
  out[0] = static_cast<uint8_t>(function % 100);
  put16(out + 1, remote);
  switch (t.kind) {
    case Kind::WriteBit:
      // Modbus writes a single coil as FF00 for on and 0000 for off.
      put16(out + 3, t.bits[local] != 0 ? 0xFF00 : 0x0000);
      break;
    case Kind::WriteReg:
      put16(out + 3, t.regs[local]);
      break;
    case Kind::WriteBits:
      put16(out + 3, count);
      out[5] = static_cast<uint8_t>(bytes);
      // The loop below only sets bits, so the bytes must start at zero; this also clears the
      // unused bits of the last one.
      for (int i = 0; i < bytes; ++i) out[6 + i] = 0;
      for (int i = 0; i < count; ++i)
        if (t.bits[local + i] & 1) out[6 + i / 8] |= static_cast<uint8_t>(1 << (i % 8));
      break;
    case Kind::WriteRegs:
      put16(out + 3, count);
      out[5] = static_cast<uint8_t>(bytes);
      for (int i = 0; i < count; ++i) put16(out + 6 + 2 * i, t.regs[local + i]);
      break;
    default:
      // Only reads get here, since inTable has refused Kind::None.
      put16(out + 3, count);
      break;
  }
  return n;
}

// For 10 entries this gives 2 for bits and 20 for registers. A code that is not accepted gives -1
// as well.
int MasterReadByteCount(uint8_t function, int16_t count) {
  Kind k = targetOf(function).kind;
  if (k == Kind::ReadBits) return (count + 7) / 8;
  if (k == Kind::ReadRegs) return 2 * count;
  return -1;
}

void StoreMasterReply(uint8_t function, int16_t local, int16_t count, const uint8_t* data) {
  Target t = targetOf(function);
  // A range outside the table drops the reply silently. The length of data is not checked here: it
  // must hold MasterReadByteCount bytes.
  if (!inTable(t, local, count)) return;
  if (t.kind == Kind::ReadBits) {
    // Entry 10 comes from bit 2 of data[1]; each table byte becomes 0 or 1.
    for (int i = 0; i < count; ++i) t.bits[local + i] = (data[i / 8] >> (i % 8)) & 1;
  } else if (t.kind == Kind::ReadRegs) {
    for (int i = 0; i < count; ++i) t.regs[local + i] = static_cast<int16_t>((data[2 * i] << 8) | data[2 * i + 1]);
  }
}
