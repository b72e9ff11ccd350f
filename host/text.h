#pragma once

#include <stddef.h>

namespace dropwell {

// Host texts compare as C strings: up to the first null character, code unit
// by code unit, case counting. A null text equals nothing. Against a literal,
// so the loop has a fixed length the compiler can unroll: the host's state
// query runs this on every refresh. Each unit is read only after the ones
// before it matched, so nothing past the received text's end is touched.
template <size_t N>
inline bool TextEquals(const wchar_t* received, const wchar_t (&expected)[N]) noexcept {
  if (!received) return false;
#pragma GCC unroll 32
  for (size_t i = 0; i < N; ++i)
    if (received[i] != expected[i]) return false;
  return true;  // the terminators matched too
}

}  // namespace dropwell
