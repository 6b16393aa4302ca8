// A record of the Modbus master harnesses: a mode byte, the request (one of
// the masters' function codes, a count of 1 to 40, a local start of 0 to
// 63), then the reply's bytes.
#pragma once

#include <cstdint>
#include <string>

namespace fuzz {

struct MasterRecord {
  uint8_t mode = 0;
  uint8_t fn = 0;
  int16_t count = 0;
  int16_t local = 0;
  std::string reply;

  // False for a record too short to hold the request.
  bool parse(const std::string& rec) {
    static const uint8_t kFunctions[] = {1, 2, 3, 4, 5, 6, 15, 16, 101, 102, 103, 104, 105, 106, 115, 116};
    if (rec.size() < 4) return false;
    mode = uint8_t(rec[0]);
    fn = kFunctions[uint8_t(rec[1]) % 16];
    count = int16_t(1 + uint8_t(rec[2]) % 40);
    local = int16_t(uint8_t(rec[3]) % 64);
    reply = rec.substr(4);
    return true;
  }
};

}  // namespace fuzz
