// Listening ports for tests that no parallel test and no client socket can
// hold: every port lies below or above the kernel's ephemeral range, is locked
// for this process in a lock file shared with the end-to-end tests
// (tests/e2e/gwtest.py) and was free when leased. Leases last until the
// process ends.
#pragma once

#include <vector>

namespace testports {

// Leases exactly these ports; false when one is leased already (by any
// process) or taken.
bool Take(const std::vector<int>& ports);

// An offset such that offset + p is a leased port for every p of ports;
// -1 when none is left.
int Lease(const std::vector<int>& ports);

// This process's port offset for the server's listeners (TCP 23, 80, 502,
// 9999, 10000 to 10008; UDP 52520 and 54321), leased on the first call.
int ModuleOffset();

// A leased port of its own (TCP and UDP).
int Port();

}  // namespace testports
