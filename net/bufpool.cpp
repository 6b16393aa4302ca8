/*
 * Keeps a fixed set of equal-sized packet buffers and hands them out from a singly linked free
 * list. The first successful Ninitbuf takes them from the heap; later calls keep that memory and
 * relink it. BufTable holds the pointers, Nfirstbuf heads the free list and each buffer's tag says
 * whether it is free, so Ngetbuf and Nrelbuf change list and tag together inside Masked.
 */
#include "net/bufpool.h"

#include <cstring>

#include "board/console.h"
#include "board/lib.h"
#include "net/masked.h"
#include "platform/rom.h"

NetMessage* BufTable[kPoolBuffers];
NetMessage* Nbufbase;
NetMessage* Nfirstbuf;

namespace {

int BufCount;

bool IsPoolBuffer(const NetMessage* m) {
  for (int i = 0; i < BufCount; ++i)
    if (BufTable[i] == m) return true;
  return false;
}

}  // namespace

void Ninitbuf(int size, int count) {
  if (count > kPoolBuffers) count = kPoolBuffers;
  if (count < 0) count = 0;
  // BufCount stays 0 until every allocation has succeeded, so a failed start can be tried again;
  // once it is set, size no longer matters.
  if (!BufCount) {
    if (size < int(sizeof(NetMessage))) size = int(sizeof(NetMessage));
    for (int i = 0; i < count; ++i) {
      BufTable[i] = static_cast<NetMessage*>(farmalloc(uint32_t(size)));
      if (BufTable[i]) continue;
      Print("Out of memory for socket buffer\r\n");
      for (int k = 0; k < i; ++k) farfree(BufTable[k]);
      std::memset(BufTable, 0, sizeof BufTable);
      Nbufbase = Nfirstbuf = nullptr;
      return;
    }
    BufCount = count;
    rom_atexit(FreeBufPool);
  }
  Masked([&] {
    // A later call can link fewer buffers than exist but not more: with 20 allocated, a count of
    // 31 still links 20.
    int n = count < BufCount ? count : BufCount;
    Nbufbase = Nfirstbuf = n ? BufTable[0] : nullptr;
    for (int i = 0; i < n; ++i) {
      NetMessage* m = BufTable[i];
      m->next = i + 1 < n ? BufTable[i + 1] : nullptr;
      m->tag = kTagFree;
      m->state = kMsgFree;
    }
    // Nothing the ring or the queue held survives the relink.
    for (NetInterface& ni : nets) ni.rx_read = ni.rx_write = ni.tx_read = ni.tx_write = 0;
    return 0;
  });
}

NetMessage* Ngetbuf() {
  return Masked([&]() -> NetMessage* {
    NetMessage* m = Nfirstbuf;
    if (!m) return nullptr;
    Nfirstbuf = m->next;
    m->next = nullptr;
    m->tag = kTagInUse;
    return m;
  });
}

void Nrelbuf(NetMessage* m) {
  Masked([&] {
    // A second release, or a pointer that is no buffer of the pool, would
    // corrupt the free list.
    if (!m || m->tag == kTagFree || !IsPoolBuffer(m)) return 0;
    m->tag = kTagFree;
    m->state = kMsgFree;
    // Pushing at the head makes the buffer released last the next one Ngetbuf returns.
    m->next = Nfirstbuf;
    Nfirstbuf = m;
    return 0;
  });
}

// Runs at the program's end, after the interface was shut: no platform call.
void FreeBufPool() {
  for (int i = 0; i < BufCount; ++i) farfree(BufTable[i]);
  std::memset(BufTable, 0, sizeof BufTable);
  BufCount = 0;
  Nbufbase = Nfirstbuf = nullptr;
}

void NcheckBuffer() {
  int free_ = 0, alloc = 0, wack = 0, release = 0, other = 0;
  for (int i = 0; i < BufCount; ++i) {
    switch (BufTable[i]->tag) {
      case kTagFree:
        ++free_;
        break;
      case kTagInUse:
        ++alloc;
        break;
      case kTagRetx:
        ++wack;
        break;
      case kTagRelease:
        ++release;
        break;
      default:
        ++other;
    }
  }
  Print("<bFREE=%d,bALLOC=%d,bWACK=%d,bRELEASE=%d,Other(Error)=%d>\r\n", free_, alloc, wack, release, other);
  int listed = 0, bad = 0;
  // Stopping once the count passes BufCount ends the walk on a list that loops: with 31 buffers it
  // halts after 32 nodes.
  for (NetMessage* m = Nfirstbuf; m && listed + bad <= BufCount; m = m->next) (m->tag == kTagFree ? listed : bad)++;
  Print("<Check free list:Free buffer=%d,Error buffer=%d>\r\n", listed, bad);
}
