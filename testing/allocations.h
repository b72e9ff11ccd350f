#pragma once

#include <windows.h>

#include <oleauto.h>

#include <set>

namespace testing_support {

// Watches the plug-in module's own heap and BSTR allocations through its
// import table: counts them, can make them fail, and keeps the set of BSTRs
// the plug-in owns (its own and those the host handed it) so a leak or a
// double free shows.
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

  int attempts() const { return m_attempts; }  // allocations tried since Reset
  int failed() const { return m_failed; }
  long heapAllocations() const { return m_heapAllocations; }
  const std::set<void*>& liveHeap() const { return m_liveHeap; }
  const std::set<BSTR>& liveBstrs() const { return m_liveBstrs; }
  int strayFrees() const { return m_strayFrees; }  // BSTRs freed that it did not own

  // For the hooks.
  bool NextFails();
  void Allocated(void* block) { m_liveHeap.insert(block); ++m_heapAllocations; }
  void Freed(void* block) { m_liveHeap.erase(block); }
  void BstrAllocated(BSTR text) { if (text) m_liveBstrs.insert(text); }
  void BstrFreed(BSTR text);

 private:
  int m_attempts = 0;
  int m_failed = 0;
  int m_failAt = 0;
  bool m_onward = false;
  long m_heapAllocations = 0;
  int m_strayFrees = 0;
  std::set<void*> m_liveHeap;
  std::set<BSTR> m_liveBstrs;
};

}  // namespace testing_support
