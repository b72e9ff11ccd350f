// The image's load configuration, which the loader reads when it maps the
// DLL: its security cookie is the stack guard, so each process gets a random
// one. lld points the directory entry at the structure of this name.

#include <windows.h>

#include <stddef.h>

#include "host/stack_guard.h"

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
  ULONG_PTR GuardCFCheckFunctionPointer;
  ULONG_PTR GuardCFDispatchFunctionPointer;
  ULONG_PTR GuardCFFunctionTable;
  ULONG_PTR GuardCFFunctionCount;
  DWORD GuardFlags;
  WORD CodeIntegrityFlags;
  WORD CodeIntegrityCatalog;
  DWORD CodeIntegrityCatalogOffset;
  DWORD CodeIntegrityReserved;
  ULONG_PTR GuardAddressTakenIatEntryTable;
  ULONG_PTR GuardAddressTakenIatEntryCount;
  ULONG_PTR GuardLongJumpTargetTable;
  ULONG_PTR GuardLongJumpTargetCount;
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

// Only what the plug-in needs set; no control-flow guard, no flags.
constexpr LoadConfig Configured() {
  LoadConfig config{};
  config.Size = sizeof(LoadConfig);
  config.SecurityCookie = &__stack_chk_guard;
#if !defined(_WIN64)
  config.SEHandlerTable = kNoSafeHandlers;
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
