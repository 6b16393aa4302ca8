// Test doubles for the pieces that the gateway calls and that are not in the
// tree yet: the tunnel switch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake {

struct State {
};
extern State state;

// Line settings of 115200 8N1, ports served.
void reset(int ports);
std::string bytes(std::initializer_list<int> b);

}  // namespace fake
