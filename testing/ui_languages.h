#pragma once

#include <windows.h>

#include <vector>

namespace testing_support {

// The languages the plug-in sees: the user's Windows display language and
// the UI languages a host set for its thread. Wine ignores a thread's choice
// (SetThreadPreferredUILanguages changes nothing there) and takes the user's
// from the process's locale, so the plug-in asks these instead. By default an
// English user and a host that chose nothing.
class UiLanguages {
 public:
  // Routes the module's GetUserDefaultUILanguage and
  // GetThreadPreferredUILanguages here. Idempotent.
  static void Install(HMODULE plugin);
  static UiLanguages& Get();

  void Reset() { *this = UiLanguages(); }
  void SetUser(LANGID language) { m_user = language; }
  void SetThread(std::vector<LANGID> languages) { m_thread = std::move(languages); }

  LANGID user() const { return m_user; }
  const std::vector<LANGID>& thread() const { return m_thread; }

 private:
  LANGID m_user = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  std::vector<LANGID> m_thread;
};

}  // namespace testing_support
