/* The stack protector's runtime of a small DLL, linked the way a hardened
   DLL links its own: the guard holds the default cookie, which the loader
   replaces when the load configuration names it. Built without the stack
   protector. -DCOOKIE=N plants another value; -DWITHOUT_GUARD leaves the
   guard and the check to libssp; -DNO_LOAD_CONFIG leaves the loader no
   cookie to set. */
#include <stdint.h>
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

/* -DCFG: Control Flow Guard's pointers, with thunks that check nothing, and
   the load configuration's fields naming them and lld's table; x86 has the
   check alone. */
#ifdef CFG
extern const char __guard_fids_table[], __guard_fids_count[], __guard_flags[];
static void GuardCheckNothing(ULONG_PTR target) { (void)target; }
__attribute__((section(".00cfg"))) void (*const __guard_check_icall_fptr)(ULONG_PTR) = GuardCheckNothing;
#ifdef _WIN64
__attribute__((naked)) static void GuardDispatchNothing(void) { __asm__("jmp *%rax"); }
__attribute__((section(".00cfg"))) void (*const __guard_dispatch_icall_fptr)(void) = GuardDispatchNothing;
#endif
#endif

/* This compiler's structure stops at SEHandlerCount: the guard's fields
   follow it. lld points the directory entry at it. */
#ifndef NO_LOAD_CONFIG
const struct {
  IMAGE_LOAD_CONFIG_DIRECTORY base;
  const void *check, *dispatch, *table, *count, *flags;
} _load_config_used = {
    .base = {.Size = sizeof(_load_config_used), .SecurityCookie = (ULONG_PTR)&__stack_chk_guard},
#ifdef CFG
    .check = &__guard_check_icall_fptr,
#ifdef _WIN64
    .dispatch = &__guard_dispatch_icall_fptr,
#endif
    .table = __guard_fids_table,
    .count = __guard_fids_count,
    .flags = __guard_flags,
#endif
};
#endif
