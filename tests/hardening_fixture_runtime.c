/* The stack protector's runtime of a small DLL, linked the way a hardened
   DLL links its own: the guard holds the default cookie, which the loader
   replaces when the load configuration names it. Built without the stack
   protector. -DCOOKIE=N plants another value; -DWITHOUT_GUARD leaves the
   guard and the check to libssp; -DNO_LOAD_CONFIG leaves the loader no
   cookie to set. */
#include <windows.h>

#ifndef WITHOUT_GUARD
#ifndef COOKIE
#ifdef _WIN64
#define COOKIE 0x00002B992DDFA232ULL
#else
#define COOKIE 0xBB40E64EUL
#endif
#endif
ULONG_PTR __stack_chk_guard = (ULONG_PTR)COOKIE;

void __stack_chk_fail(void) { __builtin_trap(); }
#else
extern ULONG_PTR __stack_chk_guard;
#endif

/* lld points the directory entry at it. */
#ifndef NO_LOAD_CONFIG
const IMAGE_LOAD_CONFIG_DIRECTORY _load_config_used = {
    .Size = sizeof(IMAGE_LOAD_CONFIG_DIRECTORY),
    .SecurityCookie = (ULONG_PTR)&__stack_chk_guard,
};
#endif
