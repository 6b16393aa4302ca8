// The remote I/O modules' ASCII command protocol: a command line out, one
// reply line back, both ended by CR, with an optional two-digit checksum.
#pragma once

#include <cstdint>

constexpr int kRmioBadChecksum = -14;

int SendCmdToRmio(int port, const char* cmd, int checksum);
// Reads one reply line into buf (at most size - 1 characters and a zero;
// the rest of a longer line is read and dropped).
int ReceiveResponseFromRmio_1(int port, char* buf, int size, uint32_t timeout, int checksum);
