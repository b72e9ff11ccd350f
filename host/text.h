#pragma once

#include <windows.h>

#include <stddef.h>
#include <string.h>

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

// The same answer as TextEquals for a BSTR, in a few word compares instead of
// a loop: a BSTR carries its length in bytes just before its text and a null
// after it. One shorter than the literal cannot match (its text up to the
// first null is shorter still); in one at least as long, the literal's units
// and its terminator are all there to be read at once.
template <size_t N>
inline bool BstrEquals(BSTR received, const wchar_t (&expected)[N]) noexcept {
  if (!received) return false;
  UINT32 bytes;
  memcpy(&bytes, reinterpret_cast<const char*>(received) - sizeof(bytes), sizeof(bytes));
  if (bytes < (N - 1) * sizeof(wchar_t)) return false;
  return memcmp(received, expected, N * sizeof(wchar_t)) == 0;
}

}  // namespace dropwell
