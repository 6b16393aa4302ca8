// What the firmware sees of the processor: the interrupt flag, the vector
// table, software interrupts, the I/O-port bus and real-mode memory. This is
// the only board header the firmware includes besides platform/rom.h and the
// kit's header. Every call here is a point where the board acts: time
// advances, device models run and pending interrupts are taken.
#pragma once

#include <cstddef>
#include <cstdint>

// --- interrupt flag ----------------------------------------------------------
using cpu_flags_t = uint16_t;
constexpr cpu_flags_t kCpuFlagIF = 0x0200;

void disable();  // clear the interrupt flag
void enable();   // set it; pending interrupts are taken at once
// Save the caller's flags and mask interrupts / put saved flags back.
cpu_flags_t save_flags_disable();
void restore_flags(cpu_flags_t flags);
cpu_flags_t get_flags();

// --- vectors ---------------------------------------------------------------
// An interrupt handler. It runs with interrupts masked unless it enables
// them; returning from it is the return from the interrupt.
using isr_t = void (*)();

// One entry of the vector table at 0000:0000. The table lives in the arena as
// 256 four-byte entries; an entry holds a handle of a handler, 0 for none.
struct IntVector {
  uint32_t handle;
  IntVector& operator=(isr_t fn);
  operator isr_t() const;
};
static_assert(sizeof(IntVector) == 4);

isr_t getvect(int n);
void setvect(int n, isr_t fn);

// Register file for software interrupts (the ROM's services).
union REGS {
  struct {
    uint16_t ax, bx, cx, dx, si, di, cflag, flags;
  } x;
  struct {
    uint8_t al, ah, bl, bh, cl, ch, dl, dh;
  } h;
};
// Raise software interrupt n with the given registers; returns AX.
int int86(int n, const REGS* in, REGS* out);
void geninterrupt(int n);
// The register file as seen by a handler of a software interrupt.
REGS& cpu_regs();

// --- I/O ports ---------------------------------------------------------------
uint8_t inp(uint16_t port);
void outp(uint16_t port, uint8_t value);
uint16_t inpw(uint16_t port);
void outpw(uint16_t port, uint16_t value);
void insw(uint16_t port, uint16_t* dst, size_t count);
void outsw(uint16_t port, const uint16_t* src, size_t count);
void insb(uint16_t port, uint8_t* dst, size_t count);
void outsb(uint16_t port, const uint8_t* src, size_t count);

// --- real-mode memory -------------------------------------------------------
// Far pointers are host pointers into the 1 MiB arena.
void* MK_FP(uint16_t seg, uint16_t off);
uint32_t linear_address(const void* p);  // p must point into the arena
void* linear_to_ptr(uint32_t linear);
uint16_t FP_SEG(const void* p);  // normalised: offset 0-15
uint16_t FP_OFF(const void* p);
bool in_arena(const void* p);

// Bus cycles on far addresses. Where a device answers the address (the flash
// while its window shows it) the cycle reaches the device: commands, status
// and identifier reads. Elsewhere they are plain memory accesses. Plain
// pointer reads of the flash see its array, as in its read mode.
uint8_t peekb(uint16_t seg, uint16_t off);
void pokeb(uint16_t seg, uint16_t off, uint8_t value);
uint16_t peek(uint16_t seg, uint16_t off);  // low byte first
void poke(uint16_t seg, uint16_t off, uint16_t value);

// Heap in the arena (segments 0x1000 to 0x7FFF, below the flash and the
// high-RAM window at 0x80000): for memory that hardware or
// stored formats see by address, and for the buffers whose exhaustion the
// firmware reports.
void* farmalloc(uint32_t size);
void farfree(void* p);
uint32_t farcoreleft();

namespace cpu {
// Board-side access to the table.
isr_t vector_handler(uint8_t n);
uint32_t handle_of(isr_t fn);
isr_t handler_of(uint32_t handle);
// Forget the arena heap (a new board, or a firmware restart on the same one).
void reset_heap();
// Lift the heap's poisoning before the arena goes away.
void release_heap();
}  // namespace cpu
