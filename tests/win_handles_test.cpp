// The holder of a registry key, on its own: the launcher fills only an empty
// one, but a holder handed out again must not leak what it held.

#include <gtest/gtest.h>

#include <windows.h>

#include "send/win_handles.h"

namespace {

bool IsOpen(HKEY key) {
  DWORD subKeys = 0;
  return ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

TEST(RegKeyHolder, PutClosesTheKeyItHeldAndHandsOutAnEmptySlot) {
  dropwell::RegKey key;
  EXPECT_EQ(key.get(), nullptr);
  ASSERT_EQ(::RegOpenKeyW(HKEY_CURRENT_USER, L"Software", key.put()), ERROR_SUCCESS);
  const HKEY first = key.get();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(IsOpen(first));

  // Nothing opened in between, so the handle's value cannot be reused yet.
  HKEY* slot = key.put();
  EXPECT_EQ(*slot, nullptr);
  EXPECT_EQ(key.get(), nullptr);
  EXPECT_FALSE(IsOpen(first)) << "put() left the key it held open";

  ASSERT_EQ(::RegOpenKeyW(HKEY_CURRENT_USER, L"Software", slot), ERROR_SUCCESS);
  EXPECT_TRUE(IsOpen(key.get()));
  key.reset();
  EXPECT_EQ(key.get(), nullptr);
}

}  // namespace
