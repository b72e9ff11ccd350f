// Starting the delivery application, reached as the host reaches it: the send
// command on a saved drawing hands the launcher the copy %TEMP%\<leaf name>.

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "testing/allocations.h"
#include "testing/delivery_app.h"
#include "testing/scoped_environment.h"
#include "tests/plugin_fixture.h"

namespace {

using testing_support::Allocations;
using testing_support::DeliveryRecorder;
using testing_support::DeliveryRegistration;
using testing_support::DeliveryRun;
using ::testing::IsEmpty;

constexpr wchar_t kMissingBox[] = L"Dropwell SDK is not existent, please reinstall it first.";
// Were starts unseen, long enough for a wrongly started stub to write its record.
constexpr DWORD kQuietMs = 1500;

// The build's key; compared only in masked form so no failure message shows it.
const std::wstring& AppKey() {
  static const char narrow[] = DROPWELL_TEST_APP_KEY;
  static const std::wstring key(narrow, narrow + strlen(narrow));
  return key;
}

std::wstring Masked(std::wstring text) {
  for (size_t at = text.find(AppKey()); !AppKey().empty() && at != std::wstring::npos;
       at = text.find(AppKey(), at)) {
    text.replace(at, AppKey().size(), L"<key>");
  }
  return text;
}

std::vector<std::wstring> Masked(std::vector<std::wstring> args) {
  for (std::wstring& arg : args) arg = Masked(arg);
  return args;
}

std::wstring ExpectedCommandLine(const std::wstring& exe, const std::wstring& file) {
  return L"\"" + exe + L"\" -k <key> -v 1.2.2 -a CorelDRAW-1.2.2 -f \"" + file + L"\" -s 5 ";
}

std::vector<std::wstring> ExpectedArgs(const std::wstring& exe, const std::wstring& file) {
  return {exe, L"-k", L"<key>", L"-v", L"1.2.2", L"-a", L"CorelDRAW-1.2.2", L"-f", file, L"-s", L"5"};
}

class Launcher : public PluginTest {
 protected:
  void SetUp() override {
    Allocations::Get().Reset();
    PluginTest::SetUp();
    Attach();
  }

  void TearDown() override {
    EXPECT_THAT(Allocations::Get().liveBstrs(), IsEmpty()) << "a BSTR the plug-in owned was not freed";
    EXPECT_EQ(Allocations::Get().strayFrees(), 0);
    PluginTest::TearDown();
    // Best effort: a stub that is still exiting may hold its file a moment longer.
    for (const std::wstring& folder : m_scratch) testing_support::RemoveTree(folder);
  }

  std::wstring Scratch(const wchar_t* name) {
    m_scratch.push_back(testing_support::MakeScratchFolder(name));
    return m_scratch.back();
  }

  std::wstring CopyStub(const std::wstring& target) {
    EXPECT_TRUE(CopyFileW(testing_support::StubPath().c_str(), target.c_str(), FALSE))
        << "cannot copy the stub, error " << GetLastError();
    return target;
  }

  // A copy of the stub whose full path is exactly `length` characters long,
  // reached by nesting folders (at most 259: no longer one can be started).
  std::wstring StubOfLength(size_t length) {
    std::wstring folder = Scratch(L"long");
    const size_t fixed = wcslen(L"\\dwl-stub.exe");
    while (folder.size() + fixed + 150 < length) {
      folder += L"\\" + std::wstring(100, L'd');
      CreateDirectoryW(folder.c_str(), nullptr);
    }
    const std::wstring stub = folder + L"\\dwl-stub" + std::wstring(length - folder.size() - fixed, L'x') + L".exe";
    EXPECT_EQ(stub.size(), length);
    return CopyStub(stub);
  }

  // A path of exactly `length` characters to a stub in a short folder, padded
  // with "\." steps, which the system drops: so it can be longer than 259.
  std::wstring PaddedStubPath(size_t length) {
    const std::wstring folder = Scratch(L"padded");
    const std::wstring name = L"\\dwl-stub.exe";
    CopyStub(folder + name);
    std::wstring path = folder;
    while (path.size() + 2 + name.size() <= length) path += L"\\.";
    if (path.size() + name.size() < length) path += L"\\";  // a doubled separator, also dropped
    path += name;
    EXPECT_EQ(path.size(), length);
    return path;
  }

  // Registers `text` as the value's data, with or without its terminator.
  void Register(const std::wstring& text, DWORD type, bool terminated) {
    registration.SetRaw(type, text.c_str(),
                        static_cast<DWORD>((text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t)));
  }

  // Fires the command on a saved, unchanged drawing called `leaf` with TEMP at
  // `temp`, checks that the send ended with the drawing reopened, and returns
  // the copy's path: the one the launcher was given.
  std::wstring Send(const std::wstring& temp, const std::wstring& leaf) {
    const std::wstring original = Scratch(L"drawing") + L"\\" + leaf;
    host.OpenSaved(original, "drawing");
    host.calls.clear();

    {
      testing_support::ScopedEnvironment savedTemp(L"TEMP");
      SetEnvironmentVariableW(L"TEMP", temp.c_str());
      EXPECT_EQ(ClickSendByDropwell(Sink()), S_OK);
    }

    const std::wstring copy = temp + L"\\" + leaf;
    EXPECT_THAT(host.calls, ::testing::Contains(L"SaveUnderName(" + copy + L",0)"));
    EXPECT_FALSE(host.calls.empty());
    if (!host.calls.empty()) {
      EXPECT_EQ(host.calls.back(), L"OpenDrawing(" + original + L",0)");
    }
    EXPECT_TRUE(host.Active() && host.Active()->path == original) << "the drawing is not open again";
    return copy;
  }

  DeliveryRegistration registration;

 private:
  std::vector<std::wstring> m_scratch;
};

// The stub starts once per case and records exactly what it was given.
TEST_F(Launcher, StartsTheRegisteredApplicationWithTheExactCommandLine) {
  // Set, so that an expanded name would point to a folder that does not exist.
  SetEnvironmentVariableW(L"DWL_UNEXPANDED", L"expanded");
  const struct {
    const char* name;
    std::function<std::wstring()> placeStub;  // its path, as registered
    DWORD type;
    bool terminated;
    const wchar_t* tempName;
    const wchar_t* leaf;
  } cases[] = {
      {"plain paths", [] { return testing_support::StubPath(); }, REG_SZ, true, L"plain", L"drawing.cdr"},
      {"spaces and non-ASCII in the executable path",
       [&] { return CopyStub(Scratch(L"Dropwell App") + L"\\dwl stub \u00fc.exe"); }, REG_SZ, true, L"plain",
       L"drawing.cdr"},
      {"spaces and non-ASCII in the file path", [] { return testing_support::StubPath(); }, REG_SZ, true,
       L"Temp \u00fc \u65e5\u672c", L"Gr\u00f6\u00dfe Zeichnung \u2013 \u00e9 \U0001D11E.cdr"},
      {"259 characters: 520 bytes with the terminator", [&] { return StubOfLength(259); }, REG_SZ, true,
       L"plain", L"drawing.cdr"},
      // Binary: Wine reports a string type's data one terminator longer than stored.
      {"260 characters of binary data: the buffer exactly full", [&] { return PaddedStubPath(260); },
       REG_BINARY, false, L"plain", L"drawing.cdr"},
      {"string without its terminator", [] { return testing_support::StubPath(); }, REG_SZ, false, L"plain",
       L"drawing.cdr"},
      {"binary data holding the UTF-16 text", [] { return testing_support::StubPath(); }, REG_BINARY, false,
       L"plain", L"drawing.cdr"},
      {"expandable string taken as written",
       [&] { return CopyStub(Scratch(L"%DWL_UNEXPANDED%") + L"\\dwl-stub.exe"); }, REG_EXPAND_SZ, true,
       L"plain", L"drawing.cdr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Boxes().Reset();
    const std::wstring exe = c.placeStub();
    Register(exe, c.type, c.terminated);
    const DeliveryRecorder recorder;
    const std::wstring file = Send(Scratch(c.tempName), c.leaf);

    DeliveryRun run;
    if (!recorder.Wait(&run)) {
      ADD_FAILURE() << "the stub did not start";
      continue;
    }
    EXPECT_EQ(Masked(run.commandLine), ExpectedCommandLine(exe, file));
    EXPECT_EQ(Masked(run.args), ExpectedArgs(exe, file));
    EXPECT_TRUE(run.args.size() > 2 && run.args[2] == AppKey()) << "-k is not followed by the build's key";
    EXPECT_FALSE(run.inheritedHandles) << "the delivery application inherited the host's handles";
    EXPECT_THAT(Boxes().shown(), IsEmpty());
  }
  SetEnvironmentVariableW(L"DWL_UNEXPANDED", nullptr);
}

// No stub starts; only a missing value is worth a box.
TEST_F(Launcher, StartsNothingWhenTheRegistrationIsMissingOrUnusable) {
  const DWORD dword = 0x12345678;  // two CJK characters as UTF-16
  const struct {
    const char* name;
    std::function<void()> registerApp;
    bool box;
  } cases[] = {
      {"no settings key", [&] { registration.RemoveKey(); }, false},
      {"settings key without the value",
       [&] {
         registration.SetPath(testing_support::StubPath());
         registration.RemoveValue();
       },
       true},
      // The same path starts the stub as 520 bytes of binary data.
      {"data over 520 bytes", [&] { Register(PaddedStubPath(260), REG_SZ, true); }, true},
      // One byte over: a buffer of 520 bytes must not take it.
      {"521 bytes of binary data",
       [&] {
         std::wstring path = PaddedStubPath(260);
         std::string bytes(reinterpret_cast<const char*>(path.data()), path.size() * sizeof(wchar_t));
         bytes += '\0';
         registration.SetRaw(REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
       },
       true},
      {"a number, read as a path that names nothing",
       [&] { registration.SetRaw(REG_DWORD, &dword, sizeof(dword)); }, false},
      {"an executable that does not exist",
       [&] { Register(Scratch(L"absent") + L"\\dwl-stub.exe", REG_SZ, true); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Boxes().Reset();
    c.registerApp();
    const DeliveryRecorder recorder;
    Send(Scratch(L"plain"), L"drawing.cdr");

    EXPECT_TRUE(recorder.NothingWithin(kQuietMs)) << "the stub started";
    EXPECT_EQ(Boxes().shown().size(), c.box ? 1u : 0u);
    if (c.box && Boxes().shown().size() == 1) {
      const testing_support::Box& box = Boxes().shown()[0];
      EXPECT_FALSE(box.ansi);
      EXPECT_EQ(box.text, kMissingBox);
      EXPECT_EQ(box.caption, L"Error");
      EXPECT_EQ(box.flags, static_cast<UINT>(MB_ICONERROR));
      EXPECT_FALSE(box.owned);
    }
  }
}

}  // namespace
