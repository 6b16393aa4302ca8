#include "doubles.h"

#include <cstring>

#include "modbus/deps.h"
#include "server/comport.h"

namespace fake {

State state;

void reset(int ports) {
  for (auto& e : _ComEnableStatus) e = -1;  // never touched
  for (auto& cs : ComData) cs = ComSetting{115200, 8, 0, 1, 0};
  port_no = static_cast<int16_t>(ports);
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

}  // namespace fake

using fake::state;
