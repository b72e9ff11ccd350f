#include "testing/guard_check.h"

#include <winternl.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>

#include "host/call_guard.h"

namespace testing_support {
namespace {

// The loader's notification of a mapped DLL (ntdll, Vista on); not in this
// compiler's headers.
struct DllNotification {
  ULONG flags;
  const UNICODE_STRING* fullName;
  const UNICODE_STRING* baseName;
  void* base;
  ULONG size;
};
using NotificationCallback = VOID(CALLBACK*)(ULONG reason, const DllNotification* data, void* context);
using RegisterNotification = LONG(NTAPI*)(ULONG flags, NotificationCallback callback, void* context, void** cookie);
using UnregisterNotification = LONG(NTAPI*)(void* cookie);
constexpr ULONG kDllLoaded = 1;

constexpr DWORD kGuardCfInstrumented = 0x100;
constexpr DWORD kGuardCfFunctionTablePresent = 0x400;
constexpr DWORD kGuardCfExportSuppressionInfoPresent = 0x4000;
constexpr int kGuardCfTableStrideShift = 28;
// __fastfail's code for a refused indirect call.
constexpr unsigned kFastFailGuardIcallCheckFailure = 10;

// The load configuration up to the fields the check reads; this compiler's
// winnt.h stops at SEHandlerCount.
struct GuardFields {
  ULONG_PTR checkFunctionPointer;
  ULONG_PTR dispatchFunctionPointer;
  ULONG_PTR functionTable;
  ULONG_PTR functionCount;
  DWORD flags;
  WORD codeIntegrityFlags;
  WORD codeIntegrityCatalog;
  DWORD codeIntegrityCatalogOffset;
  DWORD codeIntegrityReserved;
  ULONG_PTR addressTakenIatEntryTable;
  ULONG_PTR addressTakenIatEntryCount;
};

struct Image {
  std::wstring name;  // the file name being loaded, for the notification
  uintptr_t base = 0;
  size_t size = 0;
  bool armed = false;
  bool beforeEntryPoint = false;
  bool exportsSuppressed = false;
  std::vector<DWORD> table;  // sorted RVAs
  std::vector<char> reached;
  std::vector<uintptr_t> takenImports;  // what the address-taken import slots hold
  volatile LONG64 calls = 0;
};

Image g_image;

template <typename T>
T* At(uintptr_t base, DWORD rva) {
  return reinterpret_cast<T*>(base + rva);
}

[[noreturn]] void Refuse(uintptr_t target, const char* why) {
  fprintf(stderr, "control flow guard: the call to %p refused: %s\n", reinterpret_cast<void*>(target), why);
  fflush(stderr);
  __asm__ volatile("int $0x29" : : "c"(kFastFailGuardIcallCheckFailure));
  __builtin_unreachable();
}

[[maybe_unused]] bool PointAt(uintptr_t slot, void* check) {
  DWORD old = 0;
  if (!slot || !VirtualProtect(reinterpret_cast<void*>(slot), sizeof(void*), PAGE_READWRITE, &old)) return false;
  *reinterpret_cast<void**>(slot) = check;
  VirtualProtect(reinterpret_cast<void*>(slot), sizeof(void*), old, &old);
  return true;
}

}  // namespace
}  // namespace testing_support

// The checks the guard pointers are pointed at. They keep every register of
// the call they check (its arguments among them), ask GuardValidate, and
// then return (the check, target in rcx or ecx) or jump to the target (the
// dispatch, x64 only, target in rax).
extern "C" void GuardCheckThunk();
#if defined(_WIN64)
extern "C" void GuardDispatchThunk();
#endif

extern "C" __attribute__((used)) void GuardValidate(uintptr_t target) {
  using testing_support::g_image;
  InterlockedIncrement64(&g_image.calls);
  if (target - g_image.base < g_image.size) {
    const DWORD rva = static_cast<DWORD>(target - g_image.base);
    const auto found = std::lower_bound(g_image.table.begin(), g_image.table.end(), rva);
    if (found == g_image.table.end() || *found != rva)
      testing_support::Refuse(target, "not in the image's guard function table");
    g_image.reached[static_cast<size_t>(found - g_image.table.begin())] = 1;
    return;
  }
  if (g_image.exportsSuppressed &&
      std::find(g_image.takenImports.begin(), g_image.takenImports.end(), target) == g_image.takenImports.end())
    testing_support::Refuse(target, "outside the image, and not an import whose address it takes");
}

#if defined(_WIN64)
__asm__(R"(
  .text
  .p2align 4
  .globl GuardCheckThunk
GuardCheckThunk:
  push %rax; push %rcx; push %rdx; push %r8; push %r9; push %r10; push %r11
  sub $0x80, %rsp
  movdqu %xmm0, 0x20(%rsp); movdqu %xmm1, 0x30(%rsp); movdqu %xmm2, 0x40(%rsp)
  movdqu %xmm3, 0x50(%rsp); movdqu %xmm4, 0x60(%rsp); movdqu %xmm5, 0x70(%rsp)
  call GuardValidate
  movdqu 0x20(%rsp), %xmm0; movdqu 0x30(%rsp), %xmm1; movdqu 0x40(%rsp), %xmm2
  movdqu 0x50(%rsp), %xmm3; movdqu 0x60(%rsp), %xmm4; movdqu 0x70(%rsp), %xmm5
  add $0x80, %rsp
  pop %r11; pop %r10; pop %r9; pop %r8; pop %rdx; pop %rcx; pop %rax
  ret

  .p2align 4
  .globl GuardDispatchThunk
GuardDispatchThunk:
  push %rax; push %rcx; push %rdx; push %r8; push %r9; push %r10; push %r11
  sub $0x80, %rsp
  movdqu %xmm0, 0x20(%rsp); movdqu %xmm1, 0x30(%rsp); movdqu %xmm2, 0x40(%rsp)
  movdqu %xmm3, 0x50(%rsp); movdqu %xmm4, 0x60(%rsp); movdqu %xmm5, 0x70(%rsp)
  mov %rax, %rcx
  call GuardValidate
  movdqu 0x20(%rsp), %xmm0; movdqu 0x30(%rsp), %xmm1; movdqu 0x40(%rsp), %xmm2
  movdqu 0x50(%rsp), %xmm3; movdqu 0x60(%rsp), %xmm4; movdqu 0x70(%rsp), %xmm5
  add $0x80, %rsp
  pop %r11; pop %r10; pop %r9; pop %r8; pop %rdx; pop %rcx; pop %rax
  jmp *%rax
)");
#else
// x86 has the check alone, called with the target in ecx before the call.
// No SSE register needs keeping: clang compiles the plug-in for the i686,
// and GCC GuardValidate for the Pentium Pro, neither of which has them.
__asm__(R"(
  .text
  .p2align 4
  .globl _GuardCheckThunk
_GuardCheckThunk:
  push %eax; push %ecx; push %edx
  push %ecx
  call _GuardValidate
  add $4, %esp
  pop %edx; pop %ecx; pop %eax
  ret
)");
#endif

namespace testing_support {
namespace {

// What the loader does with a guarded image: nothing for one without the
// guard, which runs unchecked on Windows too.
void Arm(uintptr_t base, bool beforeEntryPoint) {
  const auto* dos = At<const IMAGE_DOS_HEADER>(base, 0);
  const auto* nt = At<const IMAGE_NT_HEADERS>(base, static_cast<DWORD>(dos->e_lfanew));
  g_image.base = base;
  g_image.size = nt->OptionalHeader.SizeOfImage;
  if (!(nt->OptionalHeader.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_GUARD_CF)) return;
  const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
  const size_t offset = offsetof(IMAGE_LOAD_CONFIG_DIRECTORY, SEHandlerCount) + sizeof(ULONG_PTR);
  if (!entry.VirtualAddress || entry.Size < offset + sizeof(GuardFields)) return;
  const auto& guard = *At<const GuardFields>(base, entry.VirtualAddress + static_cast<DWORD>(offset));
  if (!(guard.flags & kGuardCfInstrumented) || !(guard.flags & kGuardCfFunctionTablePresent)) return;
  const size_t stride = 4 + (guard.flags >> kGuardCfTableStrideShift);
  const auto* table = reinterpret_cast<const BYTE*>(guard.functionTable);
  g_image.table.clear();
  for (ULONG_PTR i = 0; i < guard.functionCount; ++i) g_image.table.push_back(*reinterpret_cast<const DWORD*>(table + i * stride));
  std::sort(g_image.table.begin(), g_image.table.end());
  g_image.reached.assign(g_image.table.size(), 0);
  g_image.exportsSuppressed = (guard.flags & kGuardCfExportSuppressionInfoPresent) != 0;
  const auto* taken = reinterpret_cast<const BYTE*>(guard.addressTakenIatEntryTable);
  for (ULONG_PTR i = 0; i < guard.addressTakenIatEntryCount; ++i)
    g_image.takenImports.push_back(*At<const uintptr_t>(base, *reinterpret_cast<const DWORD*>(taken + i * stride)));
  g_image.calls = 0;
#if defined(_WIN64)
  g_image.armed = PointAt(guard.checkFunctionPointer, reinterpret_cast<void*>(&GuardCheckThunk)) &&
                  PointAt(guard.dispatchFunctionPointer, reinterpret_cast<void*>(&GuardDispatchThunk));
#else
  g_image.armed = PointAt(guard.checkFunctionPointer, reinterpret_cast<void*>(&GuardCheckThunk));
#endif
  g_image.beforeEntryPoint = beforeEntryPoint;
#if DROPWELL_CONTROL_FLOW_GUARD && defined(_WIN64)
  // This program, the host, built with the guard: its calls into the image
  // are checked against the image's table, as a guarded host's are.
  PointAt(reinterpret_cast<uintptr_t>(&__guard_check_icall_fptr), reinterpret_cast<void*>(&GuardCheckThunk));
  PointAt(reinterpret_cast<uintptr_t>(&__guard_dispatch_icall_fptr), reinterpret_cast<void*>(&GuardDispatchThunk));
#endif
}

VOID CALLBACK OnDllLoaded(ULONG reason, const DllNotification* data, void*) {
  if (reason != kDllLoaded || g_image.base || !data->baseName) return;
  const std::wstring name(data->baseName->Buffer, data->baseName->Length / sizeof(wchar_t));
  if (CompareStringOrdinal(name.c_str(), -1, g_image.name.c_str(), -1, TRUE) == CSTR_EQUAL)
    Arm(reinterpret_cast<uintptr_t>(data->base), true);
}

}  // namespace

HMODULE GuardCheck::Load(const std::wstring& path) {
  g_image = Image();
  g_image.name = path.substr(path.find_last_of(L"\\/") + 1);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto registerNotification =
      reinterpret_cast<RegisterNotification>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrRegisterDllNotification")));
  const auto unregisterNotification = reinterpret_cast<UnregisterNotification>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnregisterDllNotification")));
  void* cookie = nullptr;
  if (registerNotification) registerNotification(0, &OnDllLoaded, nullptr, &cookie);
  const HMODULE module = LoadLibraryW(path.c_str());
  if (cookie && unregisterNotification) unregisterNotification(cookie);
  // A loader that tells nothing: armed late, which the tests can see.
  if (module && !g_image.base) Arm(reinterpret_cast<uintptr_t>(module), false);
  return module;
}

bool GuardCheck::Armed() { return g_image.armed; }
unsigned long long GuardCheck::CallsChecked() { return static_cast<unsigned long long>(g_image.calls); }
size_t GuardCheck::TableEntries() { return g_image.table.size(); }
bool GuardCheck::ArmedBeforeEntryPoint() { return g_image.beforeEntryPoint; }

std::vector<DWORD> GuardCheck::TargetsReached() {
  std::vector<DWORD> reached;
  for (size_t i = 0; i < g_image.table.size(); ++i)
    if (g_image.reached[i]) reached.push_back(g_image.table[i]);
  return reached;
}

}  // namespace testing_support
