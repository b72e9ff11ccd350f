#pragma once

#include <windows.h>

#include <stddef.h>
#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// TextEquals for a BSTR, shaped for the host's state query, which mostly
// names other commands: for those the first unit already differs, and it is
// the only unit read. Past it, the BSTR's length prefix (just before its
// text) says whether the literal's units and terminator can all be read; a
// BSTR shorter than the literal cannot match, since its text up to the first
// null is shorter still. The rest is then compared 16 bytes at a time.
template <size_t N>
inline bool BstrEquals(BSTR received, const wchar_t (&expected)[N]) noexcept {
  static_assert(N == 17, "compares a first unit, then 16 more in two blocks: a 16-unit literal");
  if (__builtin_expect(!received, 0)) return false;
  if (__builtin_expect(received[0] != expected[0], 1)) return false;
  UINT32 bytes;
  memcpy(&bytes, reinterpret_cast<const char*>(received) - sizeof(bytes), sizeof(bytes));
  if (bytes < (N - 1) * sizeof(wchar_t)) return false;
#ifdef __SSE2__
  // Units 1-8 and 9-16; unit 16 is the terminator.
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(received + 1));
  const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(received + 9));
  const __m128i wantHead = _mm_loadu_si128(reinterpret_cast<const __m128i*>(expected + 1));
  const __m128i wantTail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(expected + 9));
  const __m128i same = _mm_and_si128(_mm_cmpeq_epi8(head, wantHead), _mm_cmpeq_epi8(tail, wantTail));
  return _mm_movemask_epi8(same) == 0xFFFF;
#else
  return memcmp(received + 1, expected + 1, (N - 1) * sizeof(wchar_t)) == 0;
#endif
}

}  // namespace dropwell
