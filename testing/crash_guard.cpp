#include "testing/crash_guard.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include "testing/import_hook.h"

namespace testing_support {

std::wstring Crash::Describe() const {
  wchar_t text[160];
  if (code == 0) {
    swprintf(text, 160, L"abort() called from %p (an exception escaped, or terminate)", address);
  } else if (code == EXCEPTION_ACCESS_VIOLATION) {
    swprintf(text, 160, L"access violation at %p %s %p", address, data[0] == 0 ? L"reading" : L"writing",
             reinterpret_cast<void*>(data[1]));
  } else {
    swprintf(text, 160, L"exception 0x%08lX at %p", static_cast<unsigned long>(code), address);
  }
  return text;
}

#if defined(_WIN64)

namespace {

// One guard at a time: everything runs on the thread that calls the plug-in.
jmp_buf g_landing;
bool g_active = false;
Crash g_crash;
void (*g_realAbort)() = nullptr;

// The C runtime's own jump, told no frame (_setjmp's second argument): it
// restores the registers without unwinding, which from below a fault it
// could not. clang's __builtin_longjmp restores a 64-bit frame pointer that
// is offset from the stack (as Windows' unwinding wants it) wrongly.
[[noreturn]] __attribute__((noinline)) void Land() { longjmp(g_landing, 1); }

LONG WINAPI OnUnhandled(EXCEPTION_POINTERS* info) {
  if (!g_active) return EXCEPTION_CONTINUE_SEARCH;
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  g_crash = Crash();
  g_crash.code = record.ExceptionCode;
  g_crash.address = record.ExceptionAddress;
  for (DWORD i = 0; i < 2 && i < record.NumberParameters; ++i) g_crash.data[i] = record.ExceptionInformation[i];
  // Resume in Land, on the stack below the fault, as if it had been called there.
  CONTEXT& context = *info->ContextRecord;
  context.Rsp = ((context.Rsp - 512) & ~static_cast<DWORD64>(15)) - 8;
  context.Rip = reinterpret_cast<DWORD64>(&Land);
  return EXCEPTION_CONTINUE_EXECUTION;
}

void __cdecl HookAbort() {
  if (!g_active) {
    if (g_realAbort) g_realAbort();
    abort();
  }
  g_crash = Crash();
  g_crash.address = __builtin_return_address(0);
  Land();
}

}  // namespace

void CrashGuard::Install(HMODULE plugin) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_realAbort = reinterpret_cast<void (*)()>(HookImport(plugin, "msvcrt.dll", "abort", reinterpret_cast<void*>(&HookAbort)));
}

bool CrashGuard::Run(void (*body)(void* context), void* context, Crash* crash) {
  LPTOP_LEVEL_EXCEPTION_FILTER volatile previous = SetUnhandledExceptionFilter(&OnUnhandled);
  volatile bool finished = true;
  g_active = true;
  if (_setjmp(g_landing, nullptr) == 0) {
    body(context);
  } else {
    finished = false;
    if (crash) *crash = g_crash;
  }
  g_active = false;
  SetUnhandledExceptionFilter(previous);
  return finished;
}

#else  // 32-bit

// Wine's 32-bit exception dispatch, under the emulator that runs 32-bit
// programs here, does not survive a resume elsewhere (seen: the fault
// reported with another code, then Wine's own stack check failing). A crash
// there ends the test process, which fails the lane all the same.
void CrashGuard::Install(HMODULE) {}

bool CrashGuard::Run(void (*body)(void* context), void* context, Crash*) {
  body(context);
  return true;
}

#endif

}  // namespace testing_support
