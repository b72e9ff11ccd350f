// The image's load configuration, which the loader reads when it maps the
// DLL: its security cookie is the stack guard, so each process gets a random
// one. lld points the directory entry at the structure of this name.

#include <windows.h>

#include <stddef.h>

#include "host/call_guard.h"
#include "host/stack_guard.h"

#if DROPWELL_CONTROL_FLOW_GUARD
// What lld makes of the guard's checked calls (--guard-cf): the table of the
// functions an indirect call may reach, as RVAs, and its siblings. A count
// or the flags is an absolute symbol, its value the number itself, which the
// loader does not relocate.
// NOLINTBEGIN(bugprone-reserved-identifier): the linker's names for them
extern "C" const char __guard_fids_table[], __guard_fids_count[], __guard_flags[];
extern "C" const char __guard_iat_table[], __guard_iat_count[];
extern "C" const char __guard_longjmp_table[], __guard_longjmp_count[];
// NOLINTEND(bugprone-reserved-identifier)
#endif

namespace {

// The layout current Windows expects, every field up to
// GuardMemcpyFunctionPointer; this compiler's winnt.h stops at SEHandlerCount.
// Pointer-sized fields are addresses the loader relocates, or counts.
struct LoadConfig {
  DWORD Size;
  DWORD TimeDateStamp;
  WORD MajorVersion;
  WORD MinorVersion;
  DWORD GlobalFlagsClear;
  DWORD GlobalFlagsSet;
  DWORD CriticalSectionDefaultTimeout;
  ULONG_PTR DeCommitFreeBlockThreshold;
  ULONG_PTR DeCommitTotalFreeThreshold;
  ULONG_PTR LockPrefixTable;
  ULONG_PTR MaximumAllocationSize;
  ULONG_PTR VirtualMemoryThreshold;
#if defined(_WIN64)
  ULONG_PTR ProcessAffinityMask;
  DWORD ProcessHeapFlags;
#else
  DWORD ProcessHeapFlags;
  ULONG_PTR ProcessAffinityMask;
#endif
  WORD CSDVersion;
  WORD DependentLoadFlags;
  ULONG_PTR EditList;
  uintptr_t* SecurityCookie;
  const DWORD* SEHandlerTable;
  ULONG_PTR SEHandlerCount;
  void (*const* GuardCFCheckFunctionPointer)(uintptr_t);
  void (*const* GuardCFDispatchFunctionPointer)();
  const char* GuardCFFunctionTable;
  const char* GuardCFFunctionCount;
#if defined(_WIN64)
  // GuardFlags, a DWORD, with CodeIntegrityFlags and CodeIntegrityCatalog
  // (zero) above it: lld's flags fit 32 bits, and only a pointer-sized field
  // can name a symbol here.
  const char* GuardFlags;
#else
  const char* GuardFlags;
  WORD CodeIntegrityFlags;
  WORD CodeIntegrityCatalog;
#endif
  DWORD CodeIntegrityCatalogOffset;
  DWORD CodeIntegrityReserved;
  const char* GuardAddressTakenIatEntryTable;
  const char* GuardAddressTakenIatEntryCount;
  const char* GuardLongJumpTargetTable;
  const char* GuardLongJumpTargetCount;
  ULONG_PTR DynamicValueRelocTable;
  ULONG_PTR CHPEMetadataPointer;
  ULONG_PTR GuardRFFailureRoutine;
  ULONG_PTR GuardRFFailureRoutineFunctionPointer;
  DWORD DynamicValueRelocTableOffset;
  WORD DynamicValueRelocTableSection;
  WORD Reserved2;
  ULONG_PTR GuardRFVerifyStackPointerFunctionPointer;
  DWORD HotPatchTableOffset;
  DWORD Reserved3;
  ULONG_PTR EnclaveConfigurationPointer;
  ULONG_PTR VolatileMetadataPointer;
  ULONG_PTR GuardEHContinuationTable;
  ULONG_PTR GuardEHContinuationCount;
  ULONG_PTR GuardXFGCheckFunctionPointer;
  ULONG_PTR GuardXFGDispatchFunctionPointer;
  ULONG_PTR GuardXFGTableDispatchFunctionPointer;
  ULONG_PTR CastGuardOsDeterminedFailureMode;
  ULONG_PTR GuardMemcpyFunctionPointer;
};

#if defined(_WIN64)
static_assert(sizeof(LoadConfig) == 0x140);
static_assert(offsetof(LoadConfig, SecurityCookie) == 0x58);
static_assert(offsetof(LoadConfig, GuardFlags) == 0x90);
static_assert(offsetof(LoadConfig, CodeIntegrityCatalogOffset) == 0x98);
static_assert(offsetof(LoadConfig, GuardMemcpyFunctionPointer) == 0x138);
#else
static_assert(sizeof(LoadConfig) == 0xC0);
static_assert(offsetof(LoadConfig, SecurityCookie) == 0x3C);
static_assert(offsetof(LoadConfig, SEHandlerTable) == 0x40);
static_assert(offsetof(LoadConfig, GuardFlags) == 0x58);
static_assert(offsetof(LoadConfig, GuardMemcpyFunctionPointer) == 0xBC);

// SafeSEH's table of the image's exception handlers: none. The image is also
// marked as having none (--no-seh): i686 unwinds with DWARF tables.
constexpr DWORD kNoSafeHandlers[1] = {};
#endif

// Only what the plug-in needs set: the cookie, the SafeSEH table on x86 and,
// where clang compiles, Control Flow Guard's fields, as MSVC's runtime sets
// them.
constexpr LoadConfig Configured() {
  LoadConfig config{};
  config.Size = sizeof(LoadConfig);
  config.SecurityCookie = &__stack_chk_guard;
#if !defined(_WIN64)
  config.SEHandlerTable = kNoSafeHandlers;
#endif
#if DROPWELL_CONTROL_FLOW_GUARD
  config.GuardCFCheckFunctionPointer = &__guard_check_icall_fptr;
#if defined(_WIN64)
  config.GuardCFDispatchFunctionPointer = &__guard_dispatch_icall_fptr;
#endif
  config.GuardCFFunctionTable = __guard_fids_table;
  config.GuardCFFunctionCount = __guard_fids_count;
  config.GuardFlags = __guard_flags;
  config.GuardAddressTakenIatEntryTable = __guard_iat_table;
  config.GuardAddressTakenIatEntryCount = __guard_iat_count;
  config.GuardLongJumpTargetTable = __guard_longjmp_table;
  config.GuardLongJumpTargetCount = __guard_longjmp_count;
#endif
  return config;
}

}  // namespace

// The name the linker and the loader's tools look for. constexpr: the
// structure is data in the image, relocated by the loader, never code that
// runs. Kept through --gc-sections by -u (plugin/CMakeLists.txt).
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the tools look for
extern "C" const LoadConfig _load_config_used;
constexpr LoadConfig _load_config_used = Configured();
