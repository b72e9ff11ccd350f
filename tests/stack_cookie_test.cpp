// The stack cookie of the shipped DLL: the load configuration that has the
// loader make it random, and what a frame whose cookie was overwritten does.

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "testing/delivery_app.h"
#include "testing/import_hook.h"
#include "tests/child_process.h"
#include "tests/plugin_fixture.h"

namespace {

using testing_support::ChildException;
using testing_support::ChildRun;
using testing_support::PluginModule;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

#if defined(_WIN64)
constexpr ULONG_PTR kDefaultCookie = 0x00002B992DDFA232;
constexpr DWORD kLoadConfigSize = 0x140;
#else
constexpr ULONG_PTR kDefaultCookie = 0xBB40E64E;
constexpr DWORD kLoadConfigSize = 0xC0;
#endif

const IMAGE_NT_HEADERS& Headers(HMODULE module) {
  const auto* base = reinterpret_cast<const BYTE*>(module);
  return *reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
}

bool InImage(HMODULE module, ULONG_PTR address, size_t bytes) {
  const auto base = reinterpret_cast<ULONG_PTR>(module);
  return address >= base && address - base + bytes <= Headers(module).OptionalHeader.SizeOfImage;
}

// The mapped structure, or null when the directory names none. The system's
// declaration of its first fields (up to SEHandlerCount) is this compiler's
// own, not the plug-in's.
const IMAGE_LOAD_CONFIG_DIRECTORY* MappedLoadConfig(HMODULE module) {
  const IMAGE_DATA_DIRECTORY& entry = Headers(module).OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
  if (!entry.VirtualAddress) return nullptr;
  return reinterpret_cast<const IMAGE_LOAD_CONFIG_DIRECTORY*>(reinterpret_cast<const BYTE*>(module) +
                                                               entry.VirtualAddress);
}

// The cookie the structure names, or null when there is none in the image.
const ULONG_PTR* MappedCookie(HMODULE module) {
  const IMAGE_LOAD_CONFIG_DIRECTORY* config = MappedLoadConfig(module);
  if (!config || !InImage(module, config->SecurityCookie, sizeof(ULONG_PTR))) return nullptr;
  return reinterpret_cast<const ULONG_PTR*>(config->SecurityCookie);
}

std::string CookieText(ULONG_PTR cookie) {
  char text[32];
  snprintf(text, sizeof(text), "cookie 0x%0*llx", static_cast<int>(sizeof(cookie) * 2),
           static_cast<unsigned long long>(cookie));
  return text;
}

TEST(StackCookie, TheMappedPluginNamesItsCookieInALoadConfigurationAndTheLoaderMadeItRandom) {
  const HMODULE module = PluginModule::Get().module();
  const IMAGE_DATA_DIRECTORY& entry = Headers(module).OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
  const IMAGE_LOAD_CONFIG_DIRECTORY* config = MappedLoadConfig(module);
  ASSERT_NE(config, nullptr) << "no load configuration directory";
  EXPECT_EQ(entry.Size, kLoadConfigSize);
  ASSERT_TRUE(InImage(module, reinterpret_cast<ULONG_PTR>(config), kLoadConfigSize));
  EXPECT_EQ(config->Size, kLoadConfigSize) << "the directory and the structure disagree";

  ASSERT_TRUE(InImage(module, config->SecurityCookie, sizeof(ULONG_PTR)))
      << "the security cookie is not in the image: 0x" << std::hex << config->SecurityCookie;
  EXPECT_NE(*reinterpret_cast<const ULONG_PTR*>(config->SecurityCookie), kDefaultCookie)
      << "the loader left the default cookie";

#if defined(_WIN64)
  EXPECT_EQ(config->SEHandlerTable, 0u);
#else
  // No SEH handler may run in the image: it says it has none, and its SafeSEH
  // table, inside the image, lists none.
  EXPECT_TRUE(Headers(module).OptionalHeader.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NO_SEH);
  EXPECT_TRUE(InImage(module, config->SEHandlerTable, sizeof(DWORD)))
      << "no SafeSEH table: 0x" << std::hex << config->SEHandlerTable;
#endif
  EXPECT_EQ(config->SEHandlerCount, 0u);

  // Nothing else is set: no flags, no heap settings; but for Control Flow
  // Guard's check and dispatch pointers, function table and count and its
  // flags, where the build has the guard (ControlFlowGuard tests them).
  struct Field {
    size_t offset;
    size_t size;
  };
  const Field checked[] = {{offsetof(IMAGE_LOAD_CONFIG_DIRECTORY, Size), sizeof(config->Size)},
                           {offsetof(IMAGE_LOAD_CONFIG_DIRECTORY, SecurityCookie), sizeof(config->SecurityCookie)},
                           {offsetof(IMAGE_LOAD_CONFIG_DIRECTORY, SEHandlerTable), sizeof(config->SEHandlerTable)},
#if DROPWELL_PLUGIN_GUARDED
                           {offsetof(IMAGE_LOAD_CONFIG_DIRECTORY, SEHandlerCount) + sizeof(ULONG_PTR),
                            4 * sizeof(ULONG_PTR) + sizeof(DWORD)}
#endif
  };
  std::string rest(reinterpret_cast<const char*>(config), config->Size);
  for (const Field& field : checked) rest.replace(field.offset, field.size, field.size, '\0');
  const size_t set = rest.find_first_not_of('\0');
  EXPECT_EQ(set, std::string::npos) << "a field at offset 0x" << std::hex << set << " is set";
}

// Far enough past the launcher's buffer to reach the return address: without
// the check the launcher would return into the written bytes.
constexpr DWORD kOverrunBytes = 256;
// Set in the child's environment: the folder for its drawing, copy and output.
constexpr wchar_t kChildFolder[] = L"DWL_STACK_COOKIE_CHILD";
#if defined(_WIN64)
// __fastfail's code for a failed stack-cookie check.
constexpr ULONG_PTR kStackCookieCheckFailure = 2;
#endif

// The registry hands back more than the launcher's buffer holds, and says it
// fit: everything past the buffer overwrites the frame above it.
LONG WINAPI OverrunningQuery(HKEY, LPCWSTR, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD bytes) {
  const DWORD room = *bytes;
  memset(data, 0x41, room + kOverrunBytes);
  if (type) *type = REG_SZ;
  fprintf(stderr, "wrote %lu bytes into a buffer of %lu\n", static_cast<unsigned long>(room + kOverrunBytes),
          static_cast<unsigned long>(room));
  fflush(stderr);
  return ERROR_SUCCESS;
}

// What the plug-in's import of IsProcessorFeaturePresent answers in the
// child: the fast fail as the case has it, as on Windows 8 and later or on
// Windows 7, and no other feature, so that only the fast fail's is asked.
bool g_fastFailPresent = true;

BOOL WINAPI ReportedFeature(DWORD feature) { return feature == PF_FASTFAIL_AVAILABLE && g_fastFailPresent; }

class StackCookieChild : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    Attach();
    registration.SetPath(testing_support::StubPath());
  }

  // In the child: reports its cookie and every exception a handler still
  // sees, then sends with the overrunning registry, the fast fail reported
  // as `fastFail` says. Returns only when the overrun went unnoticed.
  void SendWithAnOverrun(const std::wstring& folder, bool fastFail) {
    fprintf(stderr, "%s\n", CookieText(*MappedCookie(PluginModule::Get().module())).c_str());
    testing_support::ReportExceptionsHandlersSee();
    host.OpenSaved(folder + L"\\drawing.cdr", "drawing");
    const std::wstring temp = folder + L"\\temp";
    CreateDirectoryW(temp.c_str(), nullptr);
    SetEnvironmentVariableW(L"TEMP", temp.c_str());
    g_fastFailPresent = fastFail;
    if (!testing_support::HookImport(PluginModule::Get().module(), "kernel32.dll", "IsProcessorFeaturePresent",
                                     reinterpret_cast<void*>(&ReportedFeature))) {
      fprintf(stderr, "the plug-in does not ask for the fast fail\n");
      return;
    }
    testing_support::HookImport(PluginModule::Get().module(), "advapi32.dll", "RegQueryValueExW",
                                reinterpret_cast<void*>(&OverrunningQuery));
    ClickSendByDropwell(Sink());
    fprintf(stderr, "the send returned\n");
    fflush(stderr);
  }

  testing_support::DeliveryRegistration registration;
};

// With the fast fail, Windows ends the process at once with
// STATUS_STACK_BUFFER_OVERRUN and tells only a debugger, and so does Wine's
// 64-bit side. Under the emulator that
// runs 32-bit programs here, Wine raises an illegal instruction at int 0x29
// instead, which handlers see.
TEST_F(StackCookieChild, GetsACookieOfItsOwnAndAnOverrunThereEndsItWithTheFastFailBeforeTheLauncherReturns) {
  wchar_t childFolder[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(kChildFolder, childFolder, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    SendWithAnOverrun(childFolder, true);
    return;
  }

  const ULONG_PTR* ours = MappedCookie(PluginModule::Get().module());
  ASSERT_NE(ours, nullptr) << "the plug-in names no cookie in its image";
  // Wine seeds a process's cookies from the tick count and the process id,
  // which a child started a few milliseconds later can match by chance: a
  // cookie of its own shows in one of three children. A loader that left the
  // cookie alone, or one value for every process, still fails.
  ChildRun run;
  for (int child = 0; child < 3; ++child) {
    const std::wstring folder = testing_support::MakeScratchFolder(L"stack-cookie");
    run = testing_support::RunThisCaseInAChild(kChildFolder, folder);
    testing_support::RemoveTree(folder);
    if (!run.ended || run.output.find(CookieText(*ours)) == std::string::npos) break;
  }
  ASSERT_TRUE(run.ended) << "the child did not end within a minute; " << run.Shown();
  // Matched against the output alone: a failure shows it once, below.
  const std::string& output = run.output;
  EXPECT_THAT(output, HasSubstr("wrote 776 bytes into a buffer of 520\n")) << "the overrun was not written";
  EXPECT_THAT(output, Not(HasSubstr("the send returned")));
  EXPECT_THAT(output, ContainsRegex("cookie 0x\\w+"));
  EXPECT_THAT(output, Not(HasSubstr(CookieText(*ours)))) << "the child has the cookie of this process";
#if defined(_WIN64)
  EXPECT_EQ(run.status, STATUS_STACK_BUFFER_OVERRUN) << "exit status 0x" << std::hex << run.status;
  EXPECT_THAT(output, Not(HasSubstr("a handler saw")));
  // Told once, and only once no handler could be: the stack-cookie check's code.
  std::vector<const ChildException*> fastFails;
  for (const ChildException& exception : run.exceptions) {
    if (exception.code == STATUS_STACK_BUFFER_OVERRUN) fastFails.push_back(&exception);
  }
  ASSERT_EQ(fastFails.size(), 1u) << "of " << run.exceptions.size() << " exceptions";
  EXPECT_FALSE(fastFails[0]->firstChance) << "handlers were offered it";
  EXPECT_EQ(fastFails[0]->flags & EXCEPTION_NONCONTINUABLE, static_cast<DWORD>(EXCEPTION_NONCONTINUABLE));
  EXPECT_THAT(fastFails[0]->parameters, ::testing::ElementsAre(kStackCookieCheckFailure));
#else
  EXPECT_EQ(run.status, STATUS_ILLEGAL_INSTRUCTION) << "exit status 0x" << std::hex << run.status;
  EXPECT_THAT(output, HasSubstr("a handler saw 0xC000001D at an instruction CD 29 with ecx 2\n"));
#endif
  if (HasFailure()) ADD_FAILURE() << run.Shown();
}

// Windows 7 has no fast fail: int 0x29 would be an access violation there,
// offered to every handler on the overwritten stack. The process ends with
// the same status, and nothing in it is told.
TEST_F(StackCookieChild, WithoutTheFastFailAnOverrunEndsItWithTheSameStatusAndNoHandlerRuns) {
  wchar_t childFolder[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(kChildFolder, childFolder, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    SendWithAnOverrun(childFolder, false);
    return;
  }

  const std::wstring folder = testing_support::MakeScratchFolder(L"stack-cookie");
  const ChildRun run = testing_support::RunThisCaseInAChild(kChildFolder, folder);
  testing_support::RemoveTree(folder);
  ASSERT_TRUE(run.ended) << "the child did not end within a minute; " << run.Shown();
  const std::string& output = run.output;
  EXPECT_THAT(output, HasSubstr("wrote 776 bytes into a buffer of 520\n")) << "the overrun was not written";
  EXPECT_THAT(output, Not(HasSubstr("the plug-in does not ask for the fast fail")));
  EXPECT_THAT(output, Not(HasSubstr("the send returned")));
  EXPECT_THAT(output, Not(HasSubstr("a handler saw")));
  EXPECT_EQ(run.status, STATUS_STACK_BUFFER_OVERRUN) << "exit status 0x" << std::hex << run.status;
  // Not even a debugger is told of an exception: none was raised.
  for (const ChildException& exception : run.exceptions) {
    if (exception.code != EXCEPTION_BREAKPOINT) ADD_FAILURE() << "exception 0x" << std::hex << exception.code;
  }
  if (HasFailure()) ADD_FAILURE() << run.Shown();
}

}  // namespace
