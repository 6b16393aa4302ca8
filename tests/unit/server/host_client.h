// Host-side TCP clients for the server tests, kept apart from the firmware's
// view of the kit's names.
#pragma once

#include <string>

namespace hostnet {

// A connected client from the given loopback address, -1 on failure.
int Connect(int port, const char* from);
// Listens on the port as another program would; -1 on failure.
int Occupy(int port);
bool SendAll(int fd, const std::string& data);
// Bytes waiting now, without blocking; sets *closed when the peer closed.
std::string TakeWaiting(int fd, bool* closed);
void Close(int fd);

}  // namespace hostnet
