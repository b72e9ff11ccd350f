// What the launcher reports to its caller. The send command ignores that
// result and never hands it an empty path, so these cases call it directly,
// linked into the test program, with its imports watched there.

#include "send/launcher.h"
#include "testing/delivery_app.h"
#include "testing/import_hook.h"
#include "testing/message_boxes.h"
#include "testing/process_starts.h"
#include "tests/plugin_fixture.h"

namespace {

using testing_support::DeliveryRecorder;
using testing_support::DeliveryRegistration;
using testing_support::MessageBoxes;

// Calls LaunchDeliveryApp directly, with two imports of the test program redirected to functions
// that count registry opens and can refuse text allocations. A table pairs each path and registry
// state with the expected result, number of key opens, message box and process start. The hooks go
// in once for the suite and keep their state in globals, so each case resets the counters before
// its call.
int g_keyOpens = 0;
decltype(&RegOpenKeyW) g_realRegOpenKey = nullptr;

LSTATUS WINAPI CountingRegOpenKey(HKEY root, LPCWSTR subKey, PHKEY key) {
  ++g_keyOpens;
  return g_realRegOpenKey(root, subKey, key);
}

// Armed, the next text allocations fail: the launcher's only one is its command line.
bool g_textsFail = false;
int g_failedTexts = 0;
decltype(&SysAllocStringLen) g_realSysAllocStringLen = nullptr;

// Returns null as the real function does when memory runs out. Unarmed, it passes the call through
// unchanged.
BSTR WINAPI FailingSysAllocStringLen(const OLECHAR* text, UINT length) {
  if (!g_textsFail) return g_realSysAllocStringLen(text, length);
  ++g_failedTexts;
  return nullptr;
}

class LauncherResult : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HMODULE self = GetModuleHandleW(nullptr);
    MessageBoxes::Install(self);
    // The recorder sees the launcher's starts here, in the test program.
    testing_support::ProcessStarts::InstallStarts(self);
    g_realRegOpenKey = reinterpret_cast<decltype(&RegOpenKeyW)>(testing_support::HookImport(
        self, "advapi32.dll", "RegOpenKeyW", reinterpret_cast<void*>(&CountingRegOpenKey)));
    g_realSysAllocStringLen = reinterpret_cast<decltype(&SysAllocStringLen)>(testing_support::HookImport(
        self, "oleaut32.dll", "SysAllocStringLen", reinterpret_cast<void*>(&FailingSysAllocStringLen)));
  }
  void SetUp() override {
    ASSERT_NE(g_realRegOpenKey, nullptr) << "the launcher's registry import was not found";
    ASSERT_NE(g_realSysAllocStringLen, nullptr) << "the launcher's text allocation import was not found";
    MessageBoxes::Get().Reset();
    testing_support::ProcessStarts::Get().Reset();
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
    // Zero for a null or empty path shows that the path is judged before the registry is touched.
    int keyOpens;
    bool box;
    bool started;
    bool noMemory = false;  // the command line cannot be allocated
  } cases[] = {
      {"no text", nullptr, Registry::kStub, E_FAIL, 0, false, false},
      {"empty text", L"", Registry::kStub, E_FAIL, 0, false, false},
      {"no settings key", L"C:\\copy.cdr", Registry::kNone, E_FAIL, 1, false, false},
      {"no DwlApp value", L"C:\\copy.cdr", Registry::kKeyOnly, E_FAIL, 1, true, false},
      {"registered program missing", L"C:\\copy.cdr", Registry::kMissingExe, S_OK, 1, false, false},
      {"registered program started", L"C:\\copy.cdr", Registry::kStub, S_OK, 1, false, true},
      {"no memory for the command line", L"C:\\copy.cdr", Registry::kStub, E_FAIL, 1, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so boxes and counts must be cleared again for each
    // case.
    MessageBoxes::Get().Reset();
    g_keyOpens = 0;
    switch (c.registry) {
      case Registry::kNone: registration.RemoveKey(); break;
      // Writing a value and removing it leaves the key behind without the value, unlike RemoveKey.
      case Registry::kKeyOnly: registration.SetPath(L"x"); registration.RemoveValue(); break;
      case Registry::kMissingExe: registration.SetPath(L"C:\\no such folder\\dwl.exe"); break;
      case Registry::kStub: registration.SetPath(testing_support::StubPath()); break;
    }
    DeliveryRecorder recorder;
    // Made before the failures are armed. SysAllocString turns L"" into a real, empty BSTR, so it
    // is a different case from null.
    BSTR path = c.path ? SysAllocString(c.path) : nullptr;
    g_failedTexts = 0;
    g_textsFail = c.noMemory;
    EXPECT_EQ(dropwell::send::LaunchDeliveryApp(path), c.expected);
    // Disarmed right after the call, so only the launcher's allocation is refused.
    g_textsFail = false;
    SysFreeString(path);
    EXPECT_EQ(g_failedTexts, c.noMemory ? 1 : 0);

    EXPECT_EQ(g_keyOpens, c.keyOpens);
    EXPECT_EQ(MessageBoxes::Get().shown().size(), c.box ? 1u : 0u);
    testing_support::DeliveryRun run;
    if (c.started) {
      ASSERT_TRUE(recorder.Wait(&run));
      // Program, four option pairs with -k, -v, -a and -f, then -s and 5: 11 in all, with the path
      // after -f at index 8.
      ASSERT_EQ(run.args.size(), 11u);
      EXPECT_EQ(run.args[8], c.path);
    } else {
      // A process starts on its own time, so its absence can only be shown by waiting a while.
      EXPECT_TRUE(recorder.NothingWithin(300));
    }
  }
}

// The recorder ends its wait once nothing can write any more, and never takes
// a start it saw for no start, whatever it was given to wait.
TEST_F(LauncherResult, TheRecorderEndsItsWaitOnceNothingCanWrite) {
  enum class Start { kNone, kFails, kWritesNothing, kStub };
  const struct {
    const char* name;
    Start start;
  } cases[] = {
      {"no start: no settings key", Start::kNone},
      {"a start that fails", Start::kFails},
      {"a process that ends without writing", Start::kWritesNothing},
      {"the stub, writing", Start::kStub},
  };
  constexpr DWORD kLimitMs = 30000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.start) {
      case Start::kNone: registration.RemoveKey(); break;
      case Start::kFails: registration.SetPath(L"C:\\no such folder\\dwl.exe"); break;
      case Start::kWritesNothing:
      case Start::kStub: registration.SetPath(testing_support::StubPath()); break;
    }
    DeliveryRecorder recorder;
    // Started without the record's name, the stub writes nowhere.
    if (c.start == Start::kWritesNothing) SetEnvironmentVariableW(L"DWL_STUB_RECORD", nullptr);
    BSTR path = SysAllocString(L"C:\\copy.cdr");
    dropwell::send::LaunchDeliveryApp(path);
    SysFreeString(path);

    const bool made = c.start == Start::kWritesNothing || c.start == Start::kStub;
    EXPECT_EQ(recorder.NothingWithin(0), !made) << "a start was seen or none";
    const DWORD start = GetTickCount();
    testing_support::DeliveryRun run;
    EXPECT_EQ(recorder.Wait(&run, kLimitMs), c.start == Start::kStub);
    EXPECT_LT(GetTickCount() - start, kLimitMs / 2) << "the wait went on after nothing could write";
  }
}

}  // namespace
