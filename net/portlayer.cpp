/*
 * Supplies the network kit with its clock, a port number kept in EEPROM, one hardware interrupt
 * hook and an abrupt socket close. Ninitsupp zeroes the offset that TimeMS adds to the board's
 * ticks, then advances the stored port. IRinstall fills one shared record, which the trampoline
 * reads on each interrupt and IRrestore uses to put the old vector and control value back.
 */
#include "net/portlayer.h"

#include <cstring>

#include "board/eeprom.h"
#include "board/timebase.h"

uint32_t basems;
int16_t Nclocktick = 1;
uint16_t portnumber;

const char* GetTcpipLibName() { return "netdrv32.LIB"; }
uint16_t GetTcpipLibVer() { return 0x011E; }
// Copies 11 characters and the terminator, so dst needs room for 12 bytes.
void GetTcpipLibDate(char* dst) { std::memcpy(dst, "Jul 28 2014", 12); }
int GetMaxSocketNo() { return kSockets; }

int Nclkinit() { return 0; }
void Nclkterm() {}

int Ninitsupp() {
  basems = 0;
  Nclocktick = 1;
  uint16_t seed = portnumber;
  if (EE_MultiRead(kEeBlockIdentity, kEePortBase, 2, &seed) == 0) portnumber = seed;
  // A stored 5000 becomes 5001; 65535 wraps to 0, which the next line lifts to 1024. After a
  // failed read the value in RAM is stepped instead.
  portnumber = uint16_t(portnumber + 1);
  if (portnumber < 1024) portnumber = 1024;
  EE_WriteEnable();
  EE_MultiWrite(kEeBlockIdentity, kEePortBase, 2, &portnumber);
  EE_WriteProtect();
  return 0;
}

uint32_t TimeMS() { return GetTimeTicks() + basems; }
void SetTimeMS(uint32_t ms) { basems = ms; }

// --- network interrupt ---------------------------------------------------------

namespace {

struct IrInput {
  uint8_t vector;
  uint16_t control;
};
constexpr IrInput kIrTable[kIrInputs] = {{0x0C, 0xFF38}, {0x0D, 0xFF3A}, {0x0E, 0xFF3C}, {0x0F, 0xFF3E},
                                         {0x10, 0xFF40}, {0x0A, 0xFF34}, {0x0B, 0xFF36}};
constexpr uint16_t kEoiPort = 0xFF22;
constexpr uint16_t kLevelUnmaskedPrio7 = 0x17;

struct IrRecord {
  bool installed;
  int input;
  uint8_t vector;
  uint16_t control;
  uint16_t old_control;
  isr_t old_vector;
  NetIsr handler;
  uint8_t netno;
};
IrRecord ir;

// The installed vector: the driver's handler, then a specific end of
// interrupt. Interrupts stay as the handler leaves them.
void NetIrqTrampoline() {
  ir.handler(ir.netno);
  outpw(kEoiPort, ir.vector);
}

}  // namespace

void IRinstall(int input, char netno, NetIsr handler) {
  if (input < 0 || input >= kIrInputs || !handler) return;
  cpu_flags_t f = save_flags_disable();
  // A second install without a restore (the restart paths start the kit
  // again) keeps the vector and control value from before the first.
  if (!ir.installed || ir.input != input) {
    // The record holds one input, so moving to another first puts the old one back.
    if (ir.installed) IRrestore(ir.input);
    ir.input = input;
    ir.vector = kIrTable[input].vector;
    ir.control = kIrTable[input].control;
    ir.old_vector = IntVect[ir.vector];
    ir.old_control = inpw(ir.control);
  }
  ir.handler = handler;
  ir.netno = uint8_t(netno);
  ir.installed = true;
  IntVect[ir.vector] = NetIrqTrampoline;
  // Unmasked last, once handler and vector are in place.
  outpw(ir.control, kLevelUnmaskedPrio7);
  restore_flags(f);
}

// The argument is ignored: the record knows which input is installed.
void IRrestore(int) {
  if (!ir.installed) return;
  cpu_flags_t f = save_flags_disable();
  outpw(ir.control, ir.old_control);
  IntVect[ir.vector] = ir.old_vector;
  ir.installed = false;
  restore_flags(f);
}

// --- abortive close ---------------------------------------------------------------

int TcpCloseSocket_ForNR(int s) {
  if (s < 0 || s >= kSockets || !connblo[s].use) return 0;
  ConnBlock& c = connblo[s];
  cpu_flags_t f = save_flags_disable();
  NetMessage* lists[2] = {c.rxq, c.retxq};
  for (NetMessage* m = c.retxq; m; m = m->next) m->tag = kTagInUse;
  // Detached before the release loop, so the block does not point at buffers already handed to
  // Nrelbuf.
  c.rxq = c.retxq = nullptr;
  for (NetMessage* m : lists) {
    while (m) {
      NetMessage* next = m->next;
      Nrelbuf(m);
      m = next;
    }
  }
  c.use = 0;
  restore_flags(f);
  return 1;
}
