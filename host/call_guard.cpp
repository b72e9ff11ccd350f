#include "host/call_guard.h"

// Built without the guard's checks (host/CMakeLists.txt): the checked calls go
// through these thunks. Here, in the library every part of the
// plug-in links, as the stack guard is: the tests link the plug-in's code too.

namespace {

// A check that lets every call through, as Windows does where it enforces
// nothing: a plain return, whatever register the target comes in.
void GuardCheckNothing(uintptr_t) {}  // GCOVR_EXCL_LINE: called only by clang's checked calls; the coverage build is GCC's, which makes none

}  // namespace

#if defined(_WIN64)
// The target is in rax, the call's arguments where the call left them.
extern "C" __attribute__((naked)) void GuardDispatchNothing() { __asm__("jmp *%rax"); }  // GCOVR_EXCL_LINE: as above
#endif

// NOLINTBEGIN(bugprone-reserved-identifier): the compiler's names for them
__attribute__((section(".00cfg"))) void (*const __guard_check_icall_fptr)(uintptr_t) = GuardCheckNothing;
#if defined(_WIN64)
__attribute__((section(".00cfg"))) void (*const __guard_dispatch_icall_fptr)() = GuardDispatchNothing;
#endif
// NOLINTEND(bugprone-reserved-identifier)
