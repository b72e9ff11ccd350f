#pragma once

#include <windows.h>

#include <string>

namespace testing_support {

// What would have ended the process.
struct Crash {
  DWORD code = 0;         // the exception code; 0 for a call of abort()
  void* address = nullptr;
  ULONG_PTR data[2] = {};  // for an access violation: read/write and the address touched
  std::wstring Describe() const;
};

// Runs `body` so that what would end the process (an unhandled exception, a
// call of abort() by the plug-in, which is where an exception escaping a
// noexcept entry point ends) comes back here instead: true when it ran to its
// end, false with `crash` filled when it did not. The frames it abandons are
// not unwound; whatever they held is leaked, which is the price of going on.
// The 32-bit build only runs `body`: a crash there ends the process.
class CrashGuard {
 public:
  // Routes the plug-in module's abort() here. Idempotent.
  static void Install(HMODULE plugin);
  static bool Run(void (*body)(void* context), void* context, Crash* crash);
};

}  // namespace testing_support
