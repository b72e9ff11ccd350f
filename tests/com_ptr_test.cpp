// The owner of one interface reference, on its own: the plug-in fills only
// empty ones, but one handed out again must not leak what it held.

#include <gtest/gtest.h>

#include <windows.h>

#include "host/com_ptr.h"

namespace {

// Counts the references it was given; the caller starts with one.
class Counted : public IUnknown {
 public:
  ULONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

TEST(ComPtrHolder, PutReleasesTheReferenceItHeldAndHandsOutAnEmptySlot) {
  Counted first;
  Counted second;
  dropwell::ComPtr<IUnknown> held;
  *held.put() = &first;
  ASSERT_EQ(held.get(), &first);
  EXPECT_EQ(first.refs, 1u);

  IUnknown** slot = held.put();
  EXPECT_EQ(first.refs, 0u) << "put() kept the reference it held";
  EXPECT_EQ(*slot, nullptr);
  EXPECT_EQ(held.get(), nullptr);

  *slot = &second;
  held.reset();
  EXPECT_EQ(second.refs, 0u);
  EXPECT_EQ(first.refs, 0u);
}

}  // namespace
