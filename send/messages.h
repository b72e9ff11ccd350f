#pragma once

#include <windows.h>

#include <stddef.h>

#include "send/message_ids.h"

namespace dropwell::send {

// One of the plug-in's own texts, terminated, held in place: a box shows it
// without any allocation. Empty when no table has it.
class Message {
 public:
  // Room for the longest text in any language, terminator included.
  static constexpr size_t kCapacity = 512;

  Message() noexcept { m_text[0] = L'\0'; }
  const wchar_t* c_str() const noexcept { return m_text; }
  // Keeps up to kCapacity - 1 characters of `text`.
  void Assign(const wchar_t* text, size_t length) noexcept;

 private:
  wchar_t m_text[kCapacity];
};

// Entry `index` (0 to 15) of a string block: a run of entries, each its
// length in UTF-16 units followed by that many units, unterminated. False
// when the block's `words` end before the entry does.
bool FindInBlock(const WORD* block, size_t words, UINT index, const wchar_t** text, size_t* length) noexcept;

// Text `id` in exactly `language` from `module`'s string tables; false when
// that language has none (or an empty one), and `out` is then left alone.
bool LoadMessageIn(HMODULE module, UINT id, LANGID language, Message* out) noexcept;

// Text `id` from `module` in the user's language: the UI languages the host
// set for its thread, or else the user's display language; each exactly,
// then as Windows falls back from a region (Chinese by its script, any other
// language to its neutral form and then its main region); English last.
Message LoadMessage(HMODULE module, UINT id) noexcept;
// The same from the plug-in's own module.
Message LoadMessage(UINT id) noexcept;

// A box of the plug-in's own, without an owner window, in the user's language.
int ShowMessage(UINT textId, UINT captionId, UINT flags) noexcept;

}  // namespace dropwell::send
