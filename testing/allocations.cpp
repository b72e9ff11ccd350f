/*
 * Puts hooks in place of a module's heap and BSTR imports, all reporting to one shared Allocations
 * object. An allocating hook first asks NextFails whether to fail, then makes the real call and
 * records the result. A freed heap block moves from m_liveHeap to m_held and stays there,
 * poisoned, until newer ones push it out or Reset releases it; only then is its pattern checked.
 * Texts are tracked by address, and while guarding is on they get pages of their own, so a free
 * must first find out where a text came from.
 */
#include "testing/allocations.h"

#include <stdlib.h>

#include <string.h>
#include <wchar.h>

#include <optional>
#include <string>

#include "testing/broken_rules.h"
#include "testing/import_hook.h"

namespace testing_support {
namespace {

Allocations& A() { return Allocations::Get(); }

constexpr unsigned char kFreedPattern = 0xDD;
// Counts blocks, not bytes: the 4097th block held pushes out the oldest.
constexpr size_t kMaxHeld = 4096;

void* __cdecl HookMalloc(size_t size) {
  if (A().NextFails()) return nullptr;
  void* block = malloc(size);
  if (block) A().Allocated(block, size);
  return block;
}

void* __cdecl HookCalloc(size_t count, size_t size) {
  if (A().NextFails()) return nullptr;
  void* block = calloc(count, size);
  if (block) A().Allocated(block, count * size);
  return block;
}

void* __cdecl HookRealloc(void* old, size_t size) {
  // A forced failure leaves before the old block is touched, so it stays valid and counted, as
  // after a real failed realloc.
  if (A().NextFails()) return nullptr;
  // Counted out before the call: once the block has moved, not even its old
  // address may be read. A failed call leaves it in place, counted again.
  const std::optional<size_t> counted = A().Uncount(old);
  void* block = realloc(old, size);
  if (block)
    A().Allocated(block, size);
  else if (counted)
    A().Recount(old, *counted);
  return block;
}

void __cdecl HookFree(void* block) { A().Free(block); }

BSTR WINAPI HookSysAllocString(const OLECHAR* text) {
  if (A().NextFails()) return nullptr;
  BSTR copy = A().guarded() ? A().GuardedText(text, text ? wcslen(text) * sizeof(OLECHAR) : 0)
                            : SysAllocString(text);
  A().BstrAllocated(copy);
  return copy;
}

BSTR WINAPI HookSysAllocStringLen(const OLECHAR* text, UINT length) {
  if (A().NextFails()) return nullptr;
  BSTR copy = A().guarded() ? A().GuardedText(text, length * sizeof(OLECHAR)) : SysAllocStringLen(text, length);
  A().BstrAllocated(copy);
  return copy;
}

BSTR WINAPI HookSysAllocStringByteLen(LPCSTR text, UINT length) {
  if (A().NextFails()) return nullptr;
  BSTR copy = A().guarded() ? A().GuardedText(text, length) : SysAllocStringByteLen(text, length);
  A().BstrAllocated(copy);
  return copy;
}

// A guarded text did not come from OLEAUT32 and must not reach SysFreeString, so FreeGuarded gets
// the first try. Freeing null changes no count.
void WINAPI HookSysFreeString(BSTR text) {
  A().BstrFreed(text);
  if (!A().FreeGuarded(text)) SysFreeString(text);
}

// VariantClear frees a VT_BSTR inside OLEAUT32, past the import table.
HRESULT WINAPI HookVariantClear(VARIANTARG* value) {
  if (value && V_VT(value) == VT_BSTR) {
    A().BstrFreed(V_BSTR(value));
    // Once the guarded pages are gone, VT_EMPTY keeps VariantClear from freeing the same pointer
    // again.
    if (A().FreeGuarded(V_BSTR(value))) V_VT(value) = VT_EMPTY;
  }
  return VariantClear(value);
}

}  // namespace

Allocations& Allocations::Get() {
  // Never destroyed: the plug-in still frees and closes through the hooks
  // when it is unloaded, after the program's own statics are gone.
  static Allocations& instance = *new Allocations;
  return instance;
}

void Allocations::Install(HMODULE plugin) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  HookImport(plugin, "msvcrt.dll", "malloc", reinterpret_cast<void*>(&HookMalloc));
  HookImport(plugin, "msvcrt.dll", "calloc", reinterpret_cast<void*>(&HookCalloc));
  HookImport(plugin, "msvcrt.dll", "realloc", reinterpret_cast<void*>(&HookRealloc));
  HookImport(plugin, "msvcrt.dll", "free", reinterpret_cast<void*>(&HookFree));
  HookImport(plugin, "oleaut32.dll", "SysAllocString", reinterpret_cast<void*>(&HookSysAllocString));
  HookImport(plugin, "oleaut32.dll", "SysAllocStringLen", reinterpret_cast<void*>(&HookSysAllocStringLen));
  HookImport(plugin, "oleaut32.dll", "SysAllocStringByteLen",
             reinterpret_cast<void*>(&HookSysAllocStringByteLen));
  HookImport(plugin, "oleaut32.dll", "SysFreeString", reinterpret_cast<void*>(&HookSysFreeString));
  HookImport(plugin, "oleaut32.dll", "VariantClear", reinterpret_cast<void*>(&HookVariantClear));
}

// Empty for null and for a block from before the hooks; HookRealloc then has nothing to put back
// if the call fails.
std::optional<size_t> Allocations::Uncount(void* old) {
  const auto found = m_liveHeap.find(old);
  if (found == m_liveHeap.end()) return std::nullopt;
  const size_t size = found->second;
  m_liveHeap.erase(found);
  return size;
}

void Allocations::Free(void* block) {
  if (!block) return;
  const auto live = m_liveHeap.find(block);
  if (live == m_liveHeap.end()) {
    // A held block has not gone back to the heap, so malloc cannot have reused its address:
    // finding it here proves a second free.
    if (m_held.count(block)) {
      BreakRule(L"a heap block was freed twice");
      return;
    }
    free(block);  // allocated before the hooks were in place
    return;
  }
  const size_t size = live->second;
  m_liveHeap.erase(live);
  memset(block, kFreedPattern, size);
  m_held[block] = size;
  m_heldOrder.push_back(block);
  if (m_heldOrder.size() > kMaxHeld) {
    void* oldest = m_heldOrder.front();
    m_heldOrder.pop_front();
    const auto held = m_held.find(oldest);
    ReleaseHeld(oldest, held->second);
    m_held.erase(held);
  }
}

BSTR Allocations::GuardedText(const void* text, size_t bytes) {
  // Length prefix, the text, a two-byte terminator, and then a page no one
  // may touch: one unit written or read past the end faults at once.
  const size_t page = 4096;
  const size_t total = sizeof(UINT32) + bytes + sizeof(OLECHAR);
  // One extra page for the barrier. Five characters take 4 + 10 + 2 = 16 bytes, so one data page
  // and one barrier page.
  const size_t pages = (total + page - 1) / page + 1;
  char* base = static_cast<char*>(VirtualAlloc(nullptr, pages * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (!base) return nullptr;
  DWORD old = 0;
  VirtualProtect(base + (pages - 1) * page, page, PAGE_NOACCESS, &old);
  // Places the text so that its terminator ends at the barrier: 16 bytes start at offset 4080, the
  // characters at 4084. An odd total is rounded up to keep the characters on an even address,
  // which leaves one spare byte before the barrier.
  char* start = base + (pages - 1) * page - ((total + 1) & ~size_t{1});
  const UINT32 length = static_cast<UINT32>(bytes);
  // The prefix counts bytes without the terminator, as SysStringByteLen expects it just before the
  // characters.
  memcpy(start, &length, sizeof(length));
  char* chars = start + sizeof(length);
  if (text) {
    memcpy(chars, text, bytes);
  } else {
    memset(chars, 0xCD, bytes);  // what the caller must fill in itself
  }
  chars[bytes] = chars[bytes + 1] = 0;
  const BSTR result = reinterpret_cast<BSTR>(chars);
  m_guarded[result] = base;
  return result;
}

// Goes past NextFails and the set of live texts: a host text neither uses up an attempt nor counts
// as the plug-in's until Adopt is called.
BSTR Allocations::HostText(const wchar_t* text, UINT length) {
  return m_guard ? GuardedText(text, length * sizeof(wchar_t)) : SysAllocStringLen(text, length);
}

void Allocations::FreeHostText(BSTR text) {
  if (!FreeGuarded(text)) SysFreeString(text);
}

bool Allocations::FreeGuarded(BSTR text) {
  const auto found = m_guarded.find(text);
  if (found == m_guarded.end()) return false;
  // MEM_RELEASE needs the base address of the reservation and a size of 0, which is why m_guarded
  // keeps the base and not just the text.
  VirtualFree(found->second, 0, MEM_RELEASE);
  m_guarded.erase(found);
  return true;
}

// Reports only the first changed byte, then gives the block back. The entry in m_held is left for
// the caller to erase.
void Allocations::ReleaseHeld(void* block, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != kFreedPattern) {
      BreakRule(L"a freed heap block of " + std::to_wstring(size) + L" bytes was written at offset " +
                std::to_wstring(i));
      break;
    }
  }
  free(block);
}

// Held blocks are checked here too, so a late write is reported at the latest now. Guarded pages
// stay mapped, since their texts may still be in use.
void Allocations::Reset() {
  for (const auto& held : m_held) ReleaseHeld(held.first, held.second);
  m_held.clear();
  m_heldOrder.clear();
  m_attempts = 0;
  m_failed = 0;
  m_failAt = 0;
  m_onward = false;
  m_heapAllocations = 0;
  m_strayFrees = 0;
  // Blocks still live stay known, so they are poisoned when freed later.
  m_liveBstrs.clear();
}

void Allocations::FailAt(int nth, bool onward) {
  // Stored as an absolute attempt number: after 5 attempts, FailAt(1) gives 6, and the next call
  // of NextFails counts up to 6 and fails.
  m_failAt = m_attempts + nth;
  m_onward = onward;
}

bool Allocations::NextFails() {
  ++m_attempts;
  // Zero in m_failAt means no failure is planned. Heap and BSTR attempts share the one counter.
  const bool fails = m_failAt > 0 && (m_onward ? m_attempts >= m_failAt : m_attempts == m_failAt);
  if (fails) ++m_failed;
  return fails;
}

void Allocations::Adopt(BSTR text) {
  if (text) m_liveBstrs.insert(text);
}

void Allocations::BstrFreed(BSTR text) {
  if (!text) return;
  if (m_liveBstrs.erase(text) == 0) ++m_strayFrees;
}

}  // namespace testing_support
