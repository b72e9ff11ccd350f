#pragma once

#include <windows.h>

#include <oleauto.h>

#include <deque>
#include <map>
#include <optional>
#include <set>

namespace testing_support {

// Watches the plug-in module's own heap and BSTR allocations through its
// import table: counts them, can make them fail, and keeps the set of BSTRs
// the plug-in owns (its own and those the host handed it) so a leak or a
// double free shows. Heap blocks it frees are filled with a pattern and held
// back for a while instead, so a use after free reads the pattern (a pointer
// that faults) rather than whatever came next, and a write or a second free
// is caught.
class Allocations {
 public:
  static Allocations& Get();
  // Routes the module's allocator imports here. Idempotent.
  static void Install(HMODULE plugin);

  // Forget everything counted so far and stop failing.
  void Reset();
  // The nth allocation from now (1-based) fails; with `onward`, every one after it too.
  void FailAt(int nth, bool onward = false);
  // The host handed the plug-in a BSTR it must free.
  void Adopt(BSTR text);
  // The plug-in's texts from now on end right before an inaccessible page,
  // so a read or write past their end faults. Not touched by Reset.
  void GuardTexts(bool on) { m_guard = on; }
  bool guarded() const { return m_guard; }
  // A text as the host hands it over: guarded the same way while texts are.
  // The host's own are freed with FreeHostText, those it gives away by the plug-in.
  BSTR HostText(const wchar_t* text, UINT length);
  void FreeHostText(BSTR text);

  int attempts() const { return m_attempts; }  // allocations tried since Reset
  int failed() const { return m_failed; }
  long heapAllocations() const { return m_heapAllocations; }
  const std::map<void*, size_t>& liveHeap() const { return m_liveHeap; }
  // Freed by the plug-in since the last Reset (and still held back).
  bool IsFreed(const void* block) const { return m_held.count(const_cast<void*>(block)) > 0; }
  const std::set<BSTR>& liveBstrs() const { return m_liveBstrs; }
  int strayFrees() const { return m_strayFrees; }  // BSTRs freed that it did not own

  // For the hooks.
  bool NextFails();
  void Allocated(void* block, size_t size) {
    m_liveHeap[block] = size;
    ++m_heapAllocations;
  }
  // A block realloc may move: its size, if it was counted, and out of the count.
  std::optional<size_t> Uncount(void* old);
  void Recount(void* block, size_t size) { m_liveHeap[block] = size; }
  // Poisons and holds back a block the module frees; frees one it never saw.
  void Free(void* block);
  void BstrAllocated(BSTR text) { if (text) m_liveBstrs.insert(text); }
  void BstrFreed(BSTR text);
  BSTR GuardedText(const void* text, size_t bytes);
  // Frees a guarded text; false for any other.
  bool FreeGuarded(BSTR text);

 private:
  int m_attempts = 0;
  int m_failed = 0;
  int m_failAt = 0;
  bool m_onward = false;
  long m_heapAllocations = 0;
  int m_strayFrees = 0;
  void ReleaseHeld(void* block, size_t size);

  std::map<void*, size_t> m_liveHeap;
  std::map<void*, size_t> m_held;  // freed by the module, poisoned, not yet given back
  std::deque<void*> m_heldOrder;
  std::set<BSTR> m_liveBstrs;
  bool m_guard = false;
  std::map<BSTR, void*> m_guarded;  // text -> its pages
};

}  // namespace testing_support
