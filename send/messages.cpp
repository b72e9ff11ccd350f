#include "send/messages.h"

#include <wchar.h>

// This module's own base, whichever module links it.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the linker's name for it
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace dropwell::send {
namespace {

constexpr UINT kPerBlock = 16;
constexpr LANGID kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
// The thread's languages come as hex ids, "0407" and a null each, then a
// null; a longer list than this fails the call, and the user's language
// counts instead.
constexpr ULONG kListChars = 61;
// zh-Hant's sublanguage (0x7C04), which this compiler's winnt.h lacks.
constexpr WORD kSublangTraditionalNeutral = 0x1F;

}  // namespace

void Message::Assign(const wchar_t* text, size_t length) noexcept {
  if (length >= kCapacity) length = kCapacity - 1;
  wmemcpy(m_text, text, length);
  m_text[length] = L'\0';
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the block's size follows the block; its tests pin both
bool FindInBlock(const WORD* block, size_t words, UINT index, const wchar_t** text, size_t* length) noexcept {
  // Every entry on the way must lie within the block, not just the one asked for.
  for (size_t at = 0, entry = 0;; at += 1 + block[at], ++entry) {
    if (at >= words || block[at] > words - at - 1) return false;
    if (entry == index) {
      *text = reinterpret_cast<const wchar_t*>(block + at + 1);
      *length = block[at];
      return true;
    }
  }
}

// FindResourceExW rather than LoadStringW: the latter picks its own language
// (Wine's always the English one), and an explicit one is found exactly.
bool LoadMessageIn(HMODULE module, UINT id, LANGID language, Message* out) noexcept {
  const HRSRC found =
      ::FindResourceExW(module, MAKEINTRESOURCEW(6) /* RT_STRING */, MAKEINTRESOURCEW(id / kPerBlock + 1), language);
  if (!found) return false;
  const auto* block = static_cast<const WORD*>(::LockResource(::LoadResource(module, found)));
  const wchar_t* text = nullptr;
  size_t length = 0;
  if (!FindInBlock(block, ::SizeofResource(module, found) / sizeof(WORD), id % kPerBlock, &text, &length) ||
      length == 0)
    return false;
  out->Assign(text, length);
  return true;
}

namespace {

// Chinese falls back by its script, not to a neutral form: Singapore and
// zh-Hans read Simplified, Hong Kong, Macao and zh-Hant Traditional.
LANGID ChineseOfItsScript(LANGID language) noexcept {
  switch (SUBLANGID(language)) {
    case SUBLANG_CHINESE_TRADITIONAL:
    case SUBLANG_CHINESE_HONGKONG:
    case SUBLANG_CHINESE_MACAU:
    case kSublangTraditionalNeutral:
      return MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL);
    default:
      return MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);
  }
}

// `language` exactly, else where Windows falls back from a region: Chinese
// to its script's texts; any other language to its neutral form, then to its
// main region (Portugal to Brazil, Britain to the United States).
bool LoadMessageNear(HMODULE module, UINT id, LANGID language, Message* out) noexcept {
  if (LoadMessageIn(module, id, language, out)) return true;
  const WORD primary = PRIMARYLANGID(language);
  if (primary == LANG_CHINESE) return LoadMessageIn(module, id, ChineseOfItsScript(language), out);
  return LoadMessageIn(module, id, MAKELANGID(primary, SUBLANG_NEUTRAL), out) ||
         (SUBLANGID(language) != SUBLANG_DEFAULT &&
          LoadMessageIn(module, id, MAKELANGID(primary, SUBLANG_DEFAULT), out));
}

}  // namespace

Message LoadMessage(HMODULE module, UINT id) noexcept {
  Message message;
  // The host's choice for its thread when it made one, else the user's.
  wchar_t list[kListChars];
  ULONG count;
  ULONG chars = kListChars;
  if (!::GetThreadPreferredUILanguages(MUI_LANGUAGE_ID | MUI_THREAD_LANGUAGES, &count, list, &chars)) count = 0;
  const wchar_t* entry = list;
  for (ULONG i = 0; i < count; ++i, entry += wcslen(entry) + 1) {
    if (LoadMessageNear(module, id, static_cast<LANGID>(wcstoul(entry, nullptr, 16)), &message)) return message;
  }
  if (count == 0 && LoadMessageNear(module, id, ::GetUserDefaultUILanguage(), &message)) return message;
  LoadMessageIn(module, id, kEnglish, &message);
  return message;
}

Message LoadMessage(UINT id) noexcept { return LoadMessage(reinterpret_cast<HMODULE>(&__ImageBase), id); }

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): MessageBox's order, text then caption
int ShowMessage(UINT textId, UINT captionId, UINT flags) noexcept {
  const Message text = LoadMessage(textId);
  const Message caption = LoadMessage(captionId);
  return ::MessageBoxW(nullptr, text.c_str(), caption.c_str(), flags);
}

}  // namespace dropwell::send
