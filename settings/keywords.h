// The keyword table of the settings commands 25 and 26.
#pragma once

#include <cstdint>

struct KeywordRow {
  int16_t number;
  const char* key;
  int16_t length;
};

constexpr int kKeywordRows = 23;
extern const KeywordRow TalmCmd26[kKeywordRows];
extern const int16_t TalmCmd26No;
