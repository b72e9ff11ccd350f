// The owner of one VARIANT, on its own: it starts empty whatever its memory
// held, and a text given again frees the one before.

#include <gtest/gtest.h>

#include <windows.h>

#include <oleauto.h>
#include <string.h>

#include <new>

#include "host/variant.h"
#include "testing/import_hook.h"

namespace {

// Every VariantClear of this program notes the text it frees.
decltype(&VariantClear) g_realVariantClear = nullptr;
BSTR g_lastCleared = nullptr;

HRESULT WINAPI NotingVariantClear(VARIANTARG* value) {
  if (V_VT(value) == VT_BSTR) g_lastCleared = V_BSTR(value);
  return g_realVariantClear(value);
}

TEST(VariantHolder, StartsEmptyOnMemoryThatHeldSomethingElse) {
  alignas(dropwell::Variant) unsigned char memory[sizeof(dropwell::Variant)];
  memset(memory, 0xA5, sizeof(memory));
  auto* value = new (memory) dropwell::Variant();
  EXPECT_EQ(V_VT(&value->get()), VT_EMPTY);
  value->~Variant();
}

TEST(VariantHolder, ATextGivenAgainFreesTheOneBefore) {
  g_realVariantClear = reinterpret_cast<decltype(&VariantClear)>(testing_support::HookImport(
      GetModuleHandleW(nullptr), "oleaut32.dll", "VariantClear", reinterpret_cast<void*>(&NotingVariantClear)));
  ASSERT_NE(g_realVariantClear, nullptr) << "the program's VariantClear import was not found";
  {
    dropwell::Variant value;
    value.SetText(L"first");
    const BSTR first = V_BSTR(&value.get());
    g_lastCleared = nullptr;
    value.SetText(L"second");
    EXPECT_EQ(g_lastCleared, first) << "the first text was not freed";
    EXPECT_STREQ(V_BSTR(&value.get()), L"second");
    EXPECT_EQ(V_VT(&value.get()), VT_BSTR);
  }
  testing_support::HookImport(GetModuleHandleW(nullptr), "oleaut32.dll", "VariantClear",
                              reinterpret_cast<void*>(g_realVariantClear));
}

}  // namespace
