#pragma once

#include <stdint.h>

// Control Flow Guard's two pointers, which clang's checked calls go through
// (-mguard=cf): the check, called with the target before an indirect call
// (the only kind on x86), and on x64 the dispatch, jumped to with the target
// in rax, which checks and then jumps there itself. Both start at the
// image's own thunks, which check nothing; the load configuration names them,
// and a Windows that enforces the guard points them at its own check when it
// maps the DLL, before any code of it runs. Read-only in the image (.00cfg):
// only the loader writes them.
// NOLINTBEGIN(bugprone-reserved-identifier): the compiler's names for them
extern "C" void (*const __guard_check_icall_fptr)(uintptr_t target);
#if defined(_WIN64)
extern "C" void (*const __guard_dispatch_icall_fptr)();
#endif
// NOLINTEND(bugprone-reserved-identifier)
