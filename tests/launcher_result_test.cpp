// What the launcher reports to its caller. The send command ignores that
// result and never hands it an empty path, so these cases call it directly,
// linked into the test program, with its imports watched there.

#include "send/launcher.h"
#include "testing/delivery_app.h"
#include "testing/import_hook.h"
#include "testing/message_boxes.h"
#include "tests/plugin_fixture.h"

namespace {

using testing_support::DeliveryRecorder;
using testing_support::DeliveryRegistration;
using testing_support::MessageBoxes;

int g_keyOpens = 0;
decltype(&RegOpenKeyW) g_realRegOpenKey = nullptr;

LSTATUS WINAPI CountingRegOpenKey(HKEY root, LPCWSTR subKey, PHKEY key) {
  ++g_keyOpens;
  return g_realRegOpenKey(root, subKey, key);
}

class LauncherResult : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HMODULE self = GetModuleHandleW(nullptr);
    MessageBoxes::Install(self);
    g_realRegOpenKey = reinterpret_cast<decltype(&RegOpenKeyW)>(testing_support::HookImport(
        self, "advapi32.dll", "RegOpenKeyW", reinterpret_cast<void*>(&CountingRegOpenKey)));
  }
  void SetUp() override {
    ASSERT_NE(g_realRegOpenKey, nullptr) << "the launcher's registry import was not found";
    MessageBoxes::Get().Reset();
    g_keyOpens = 0;
  }
  DeliveryRegistration registration;
};

TEST_F(LauncherResult, FailsWithoutStartingOrStartsAndSucceeds) {
  enum class Registry { kNone, kKeyOnly, kMissingExe, kStub };
  const struct {
    const char* name;
    const wchar_t* path;  // null: no text at all
    Registry registry;
    HRESULT expected;
    int keyOpens;
    bool box;
    bool started;
  } cases[] = {
      {"no text", nullptr, Registry::kStub, E_FAIL, 0, false, false},
      {"empty text", L"", Registry::kStub, E_FAIL, 0, false, false},
      {"no settings key", L"C:\\copy.cdr", Registry::kNone, E_FAIL, 1, false, false},
      {"no DwlApp value", L"C:\\copy.cdr", Registry::kKeyOnly, E_FAIL, 1, true, false},
      {"registered program missing", L"C:\\copy.cdr", Registry::kMissingExe, S_OK, 1, false, false},
      {"registered program started", L"C:\\copy.cdr", Registry::kStub, S_OK, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBoxes::Get().Reset();
    g_keyOpens = 0;
    switch (c.registry) {
      case Registry::kNone: registration.RemoveKey(); break;
      case Registry::kKeyOnly: registration.SetPath(L"x"); registration.RemoveValue(); break;
      case Registry::kMissingExe: registration.SetPath(L"C:\\no such folder\\dwl.exe"); break;
      case Registry::kStub: registration.SetPath(testing_support::StubPath()); break;
    }
    DeliveryRecorder recorder;
    BSTR path = c.path ? SysAllocString(c.path) : nullptr;
    EXPECT_EQ(dropwell::send::LaunchDeliveryApp(path), c.expected);
    SysFreeString(path);

    EXPECT_EQ(g_keyOpens, c.keyOpens);
    EXPECT_EQ(MessageBoxes::Get().shown().size(), c.box ? 1u : 0u);
    testing_support::DeliveryRun run;
    if (c.started) {
      ASSERT_TRUE(recorder.Wait(&run));
      ASSERT_EQ(run.args.size(), 11u);
      EXPECT_EQ(run.args[8], c.path);
    } else {
      EXPECT_TRUE(recorder.NothingWithin(300));
    }
  }
}

}  // namespace
