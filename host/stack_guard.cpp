#include "host/stack_guard.h"

#include <windows.h>

// Built without stack protection (host/CMakeLists.txt): the protected frames
// call it. GCC's own guard comes with libssp, whose set-up runs at load time.

#if defined(_WIN64)
constexpr uintptr_t kDefaultCookie = 0x00002B992DDFA232;
#else
constexpr uintptr_t kDefaultCookie = 0xBB40E64E;
#endif
// __fastfail's code for a failed stack-cookie check.
constexpr unsigned kFastFailStackCookieCheckFailure = 2;

// NOLINTNEXTLINE(bugprone-reserved-identifier): the compiler's name for it
uintptr_t __stack_chk_guard = kDefaultCookie;

// A frame's guard was overwritten: nothing on this stack can be trusted, so
// nothing may run on it, no handler, no unwinding, no allocation. int 0x29 is
// __fastfail, which this compiler lacks: Windows 8 and later end the process
// at once, as for a failed /GS check. Windows 7 has no fast fail and would
// raise an access violation there, which every handler sees: it is ended
// with the same status instead.
// GCOVR_EXCL_START: it ends the process it runs in, whose counts are never written
// NOLINTNEXTLINE(bugprone-reserved-identifier): the compiler's name for it
extern "C" [[noreturn]] void __stack_chk_fail() {
  if (::IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) {
    __asm__ volatile("int $0x29" : : "c"(kFastFailStackCookieCheckFailure));
  } else {
    ::TerminateProcess(::GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
  }
  __builtin_unreachable();
}
// GCOVR_EXCL_STOP
