#include "testing/ui_languages.h"

#include <stdio.h>

#include "testing/import_hook.h"

namespace testing_support {
namespace {

LANGID WINAPI FakeGetUserDefaultUILanguage() { return UiLanguages::Get().user(); }

// As Windows answers: hex ids, each with a null, and a second null at the
// end; too small a buffer fails with the room it needs (and, as nothing
// promises otherwise, the count filled in all the same). Only the form the
// plug-in must ask for is answered.
BOOL WINAPI FakeGetThreadPreferredUILanguages(DWORD flags, PULONG count, PZZWSTR buffer, PULONG chars) {
  if (flags != (MUI_LANGUAGE_ID | MUI_THREAD_LANGUAGES) || !count || !chars) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::vector<LANGID>& languages = UiLanguages::Get().thread();
  const ULONG needed = static_cast<ULONG>(languages.size() * 5 + 1);
  if (!buffer || *chars < needed) {
    *chars = needed;
    *count = static_cast<ULONG>(languages.size());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  wchar_t* at = buffer;
  for (LANGID language : languages) {
    swprintf(at, 5, L"%04X", language);
    at += 5;
  }
  *at = L'\0';
  *count = static_cast<ULONG>(languages.size());
  *chars = needed;
  return TRUE;
}

}  // namespace

UiLanguages& UiLanguages::Get() {
  // Never destroyed, like the other hooks' state: the plug-in may still run
  // after the program's statics are gone.
  static UiLanguages& instance = *new UiLanguages;
  return instance;
}

void UiLanguages::Install(HMODULE plugin) {
  HookImport(plugin, "kernel32.dll", "GetUserDefaultUILanguage",
             reinterpret_cast<void*>(&FakeGetUserDefaultUILanguage));
  HookImport(plugin, "kernel32.dll", "GetThreadPreferredUILanguages",
             reinterpret_cast<void*>(&FakeGetThreadPreferredUILanguages));
}

}  // namespace testing_support
