#pragma once

#include <wchar.h>

namespace dropwell {

// Host texts compare as C strings: up to the first null character, code unit
// by code unit, case counting. A null text equals nothing.
inline bool TextEquals(const wchar_t* received, const wchar_t* expected) noexcept {
  return received && expected && ::wcscmp(received, expected) == 0;
}

}  // namespace dropwell
