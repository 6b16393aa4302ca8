// The kit's packet-buffer pool (Ninitbuf, Ngetbuf and Nrelbuf are declared
// with the kit): 31 buffers from the heap, relinked at every start.
#pragma once

#include "platform/kit/kit.h"

constexpr int kPoolBuffers = 31;

extern NetMessage* BufTable[kPoolBuffers];
extern NetMessage* Nbufbase;
extern NetMessage* Nfirstbuf;

void FreeBufPool();
void NcheckBuffer();
