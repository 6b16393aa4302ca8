/*
 * Carries out the firmware's processor-level calls by passing them to the current Board and by
 * treating the Board's arena as real-mode memory. Interrupt vectors lie in the arena as small
 * handles, while the functions behind them stay in a host-side list. Software interrupts exchange
 * values through one shared register file. The arena heap keeps its bookkeeping in host maps, so
 * firmware writes to the arena can't damage it.
 */
#include "platform/cpu.h"

#include <cstring>
#include <map>
#include <vector>

#include "platform/board.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define GW_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define GW_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define GW_POISON(p, n) ((void)(p), (void)(n))
#define GW_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

using vb::Board;

// --- interrupt flag ----------------------------------------------------------

void disable() { Board::get().set_iflag(false); }
void enable() { Board::get().set_iflag(true); }

cpu_flags_t get_flags() { return Board::get().interrupts_enabled() ? kCpuFlagIF : 0; }

cpu_flags_t save_flags_disable() {
  // The flags must be read before disable(), or the saved value would always show interrupts off.
  // Nested pairs work because an inner restore puts back the masked state it found.
  cpu_flags_t f = get_flags();
  disable();
  return f;
}

void restore_flags(cpu_flags_t flags) { Board::get().set_iflag(flags & kCpuFlagIF); }

// --- vectors ---------------------------------------------------------------

namespace {
std::vector<isr_t>& handlers() {
  static std::vector<isr_t> h;
  return h;
}
IntVector* table() { return reinterpret_cast<IntVector*>(vb::arena_base()); }
}  // namespace

namespace cpu {

// A handle is the list position plus one, which leaves 0 for no handler. Registering a function
// again finds its old entry, so the list grows only with new functions.
uint32_t handle_of(isr_t fn) {
  if (!fn) return 0;
  auto& h = handlers();
  for (size_t i = 0; i < h.size(); ++i)
    if (h[i] == fn) return uint32_t(i + 1);
  h.push_back(fn);
  return uint32_t(h.size());
}

isr_t handler_of(uint32_t handle) {
  auto& h = handlers();
  // The handle comes from arena memory that the firmware can overwrite, so a value beyond the list
  // gives no handler instead of an out-of-range read.
  if (handle == 0 || handle > h.size()) return nullptr;
  return h[handle - 1];
}

isr_t vector_handler(uint8_t n) { return handler_of(table()[n].handle); }

}  // namespace cpu

IntVector& IntVector::operator=(isr_t fn) {
  handle = cpu::handle_of(fn);
  return *this;
}

IntVector::operator isr_t() const { return cpu::handler_of(handle); }

isr_t getvect(int n) { return cpu::vector_handler(uint8_t(n)); }
// The cast keeps n inside the 256 entries: 0x108 selects entry 8.
void setvect(int n, isr_t fn) { table()[uint8_t(n)] = fn; }

namespace {
REGS g_regs;
}

REGS& cpu_regs() { return g_regs; }

// Interrupt handlers may raise software interrupts of their own while a
// service waits (a tick hook printing during a key wait): each call keeps its
// own register file.
int int86(int n, const REGS* in, REGS* out) {
  // The input is copied first and *out is written last, so in and out may point to the same REGS.
  // Restoring outer gives an interrupted service its own registers back.
  REGS outer = g_regs;
  g_regs = *in;
  Board::get().software_interrupt(uint8_t(n));
  REGS result = g_regs;
  g_regs = outer;
  *out = result;
  return out->x.ax;
}

void geninterrupt(int n) { Board::get().software_interrupt(uint8_t(n)); }

// --- I/O ports ---------------------------------------------------------------

uint8_t inp(uint16_t port) { return Board::get().in8(port); }
void outp(uint16_t port, uint8_t value) { Board::get().out8(port, value); }
uint16_t inpw(uint16_t port) { return Board::get().in16(port); }
void outpw(uint16_t port, uint16_t value) { Board::get().out16(port, value); }

// String instructions (REP INSW and the like): each element is a bus cycle
// with no code around it.
void insw(uint16_t port, uint16_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[i] = Board::get().in16(port, true);
}
void outsw(uint16_t port, const uint16_t* src, size_t count) {
  for (size_t i = 0; i < count; ++i) Board::get().out16(port, src[i], true);
}
void insb(uint16_t port, uint8_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[i] = Board::get().in8(port, true);
}
void outsb(uint16_t port, const uint8_t* src, size_t count) {
  for (size_t i = 0; i < count; ++i) Board::get().out8(port, src[i], true);
}

// --- real-mode memory -------------------------------------------------------

void* MK_FP(uint16_t seg, uint16_t off) { return vb::arena_base() + ((uint32_t(seg) << 4) + off) % Board::kArenaSize; }

bool in_arena(const void* p) {
  auto* b = static_cast<const uint8_t*>(p);
  auto* a = vb::arena_base();
  return b >= a && b < a + Board::kArenaSize;
}

uint32_t linear_address(const void* p) {
  return uint32_t(static_cast<const uint8_t*>(p) - vb::arena_base()) % Board::kArenaSize;
}

void* linear_to_ptr(uint32_t linear) { return vb::arena_base() + linear % Board::kArenaSize; }

namespace {
// Addresses past the top wrap to the bottom: in the 1 MiB arena FFFF:0010 becomes linear 0.
uint32_t far_linear(uint16_t seg, uint16_t off) { return ((uint32_t(seg) << 4) + off) % Board::kArenaSize; }
}  // namespace

uint8_t peekb(uint16_t seg, uint16_t off) { return Board::get().mem_read8(far_linear(seg, off)); }
void pokeb(uint16_t seg, uint16_t off, uint8_t value) { Board::get().mem_write8(far_linear(seg, off), value); }
// The offset wraps within its segment, so a word at offset 0xFFFF takes its high byte from offset
// 0 of the same segment.
uint16_t peek(uint16_t seg, uint16_t off) { return uint16_t(peekb(seg, off) | (peekb(seg, uint16_t(off + 1)) << 8)); }
void poke(uint16_t seg, uint16_t off, uint16_t value) {
  pokeb(seg, off, uint8_t(value));
  pokeb(seg, uint16_t(off + 1), uint8_t(value >> 8));
}

uint16_t FP_SEG(const void* p) { return uint16_t(linear_address(p) >> 4); }
uint16_t FP_OFF(const void* p) { return uint16_t(linear_address(p) & 15); }

// --- arena heap ----------------------------------------------------------------

namespace {
constexpr uint32_t kHeapStart = 0x10000;
constexpr uint32_t kHeapEnd = 0x80000;  // the flash and the high-RAM window lie above
constexpr uint32_t kRedZone = 16;

struct Heap {
  const uint8_t* arena = nullptr;
  std::map<uint32_t, uint32_t> free_blocks;  // start -> size
  std::map<uint32_t, uint32_t> used;         // user start -> block size
  void init(uint8_t* a) {
    arena = a;
    free_blocks.clear();
    used.clear();
    free_blocks[kHeapStart] = kHeapEnd - kHeapStart;
    GW_POISON(a + kHeapStart, kHeapEnd - kHeapStart);
  }
};
Heap g_heap;

Heap& heap() {
  uint8_t* a = Board::get().arena();
  // A different arena address means the heap must start afresh. A new arena at the same address
  // isn't noticed here and needs reset_heap().
  if (g_heap.arena != a) g_heap.init(a);
  return g_heap;
}
}  // namespace

namespace cpu {
void reset_heap() { g_heap.init(Board::get().arena()); }
void release_heap() {
  if (g_heap.arena) GW_UNPOISON(const_cast<uint8_t*>(g_heap.arena) + kHeapStart, kHeapEnd - kHeapStart);
  g_heap.arena = nullptr;
}
}  // namespace cpu

void* farmalloc(uint32_t size) {
  Heap& h = heap();
  // A request of 20 bytes rounds up to 32 and takes 64 with a red zone on each side. Block sizes
  // are multiples of 16, so FP_OFF of a returned pointer is 0.
  uint32_t need = ((size + 15) & ~15u) + 2 * kRedZone;
  for (auto it = h.free_blocks.begin(); it != h.free_blocks.end(); ++it) {
    if (it->second < need) continue;
    uint32_t start = it->first;
    uint32_t rest = it->second - need;
    h.free_blocks.erase(it);
    if (rest) h.free_blocks[start + need] = rest;
    uint32_t user = start + kRedZone;
    h.used[user] = need;
    uint8_t* p = Board::get().arena() + user;
    // Only the requested bytes are opened; the rounding bytes and both red zones still trap in
    // sanitizer builds.
    GW_UNPOISON(p, size);
    return p;
  }
  return nullptr;
}

void farfree(void* p) {
  if (!p) return;
  Heap& h = heap();
  uint32_t user = linear_address(p);
  auto it = h.used.find(user);
  // A pointer that farmalloc did not return, or one already freed, is ignored.
  if (it == h.used.end()) return;
  uint32_t start = user - kRedZone;
  uint32_t size = it->second;
  h.used.erase(it);
  GW_POISON(Board::get().arena() + start, size);
  // Merging with the block after and then the one before keeps free neighbours joined: freeing
  // 0x10040 to 0x1007F between two free blocks leaves one entry.
  auto next = h.free_blocks.find(start + size);
  if (next != h.free_blocks.end()) {
    size += next->second;
    h.free_blocks.erase(next);
  }
  auto after = h.free_blocks.lower_bound(start);
  if (after != h.free_blocks.begin()) {
    auto prev = std::prev(after);
    if (prev->first + prev->second == start) {
      prev->second += size;
      return;
    }
  }
  h.free_blocks[start] = size;
}

uint32_t farcoreleft() {
  uint32_t total = 0;
  // This adds up all free blocks, so a single farmalloc of the total doesn't fit: its red zones
  // need 32 bytes more, and the space may be split.
  for (auto& [s, n] : heap().free_blocks) total += n;
  return total;
}
