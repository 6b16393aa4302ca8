// A change made with interrupts masked, for the lists and rings that the
// network's interrupt handlers read too.
#pragma once

#include "platform/cpu.h"

// Runs change() with interrupts masked. No guard object: restoring the flag
// is a platform call, and a stop request raised there must not leave a
// destructor.
template <class F>
auto Masked(F change) {
  cpu_flags_t f = save_flags_disable();
  auto r = change();
  restore_flags(f);
  return r;
}
