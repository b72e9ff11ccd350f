// Control Flow Guard of the shipped DLL, under the check a Windows that
// enforces it runs (testing/guard_check.h), which every test of this program
// loads the plug-in with: what the check is given, and what it refuses.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/delivery_app.h"
#include "testing/guard_check.h"
#include "tests/child_process.h"
#include "tests/plugin_fixture.h"

namespace {

using testing_support::ChildException;
using testing_support::ChildRun;
using testing_support::GuardCheck;
using testing_support::PluginModule;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

#if DROPWELL_PLUGIN_GUARDED

constexpr wchar_t kChildFolder[] = L"DWL_GUARD_CHILD";
#if defined(_WIN64)
// __fastfail's code for a refused indirect call.
constexpr ULONG_PTR kGuardIcallCheckFailure = 10;
#endif
constexpr DWORD kGuardCfInstrumented = 0x100;
constexpr DWORD kGuardCfFunctionTablePresent = 0x400;
// Where the load configuration keeps the function table, its count and the
// flags: right after SEHandlerCount, past the check and dispatch pointers.
constexpr size_t kGuardFields = offsetof(IMAGE_LOAD_CONFIG_DIRECTORY, SEHandlerCount) + sizeof(ULONG_PTR);
constexpr size_t kFunctionTable = kGuardFields + 2 * sizeof(ULONG_PTR);
constexpr size_t kFunctionCount = kFunctionTable + sizeof(ULONG_PTR);
constexpr size_t kGuardFlags = kFunctionCount + sizeof(ULONG_PTR);
// IDispatch::Invoke's slot, which the host calls for every event.
constexpr size_t kInvokeSlot = 6;

const IMAGE_NT_HEADERS& Headers(HMODULE module) {
  const auto* base = reinterpret_cast<const BYTE*>(module);
  return *reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
}

const BYTE* LoadConfig(HMODULE module) {
  const IMAGE_DATA_DIRECTORY& entry = Headers(module).OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
  return reinterpret_cast<const BYTE*>(module) + entry.VirtualAddress;
}

template <typename T>
T Field(HMODULE module, size_t offset) {
  T value;
  memcpy(&value, LoadConfig(module) + offset, sizeof(value));
  return value;
}

// The RVAs the image's table lists.
std::vector<DWORD> Table(HMODULE module) {
  const DWORD flags = Field<DWORD>(module, kGuardFlags);
  const size_t stride = 4 + (flags >> 28);
  const auto* table = reinterpret_cast<const BYTE*>(Field<ULONG_PTR>(module, kFunctionTable));
  std::vector<DWORD> rvas;
  for (ULONG_PTR i = 0; i < Field<ULONG_PTR>(module, kFunctionCount); ++i) {
    DWORD rva;
    memcpy(&rva, table + i * stride, sizeof(rva));
    rvas.push_back(rva);
  }
  return rvas;
}

#if defined(_WIN64)
// The start of each function the unwind table (.pdata) describes.
std::vector<DWORD> FunctionStarts(HMODULE module) {
  const IMAGE_DATA_DIRECTORY& entry = Headers(module).OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
  const auto* functions =
      reinterpret_cast<const RUNTIME_FUNCTION*>(reinterpret_cast<const BYTE*>(module) + entry.VirtualAddress);
  std::vector<DWORD> starts;
  for (size_t i = 0; i < entry.Size / sizeof(RUNTIME_FUNCTION); ++i) starts.push_back(functions[i].BeginAddress);
  return starts;
}
#else
template <typename T>
T Read(const BYTE* at) {
  T value;
  memcpy(&value, at, sizeof(value));
  return value;
}

const BYTE* SkipLeb128(const BYTE* at) {
  while (*at++ & 0x80) {
  }
  return at;
}

// The encoding of the function addresses in the FDEs of the CIE whose body
// (from its version) is at `at`: its augmentation's R, or none known.
constexpr BYTE kNoEncoding = 0xFF;
BYTE FdeEncoding(const BYTE* at) {
  const BYTE version = *at++;
  const char* augmentation = reinterpret_cast<const char*>(at);
  at += strlen(augmentation) + 1;
  if (augmentation[0] != 'z') return kNoEncoding;
  at = SkipLeb128(SkipLeb128(at));         // code and data alignment
  at = version == 1 ? at + 1 : SkipLeb128(at);  // return address register
  at = SkipLeb128(at);                     // the augmentation's length
  for (const char* letter = augmentation + 1; *letter; ++letter) {
    if (*letter == 'R') return *at;
    // The personality's encoding and its address, four bytes in every
    // encoding this target's compilers use; the LSDA's encoding.
    at += *letter == 'P' ? 5 : 1;
  }
  return kNoEncoding;
}

// i686 unwinds with DWARF: the start of each function an FDE of .eh_frame
// describes, its address absolute (relocated) or relative to where it is
// written, in four bytes. An FDE whose function the link left out (another
// object's copy of an inline function) points outside the code.
std::vector<DWORD> FunctionStarts(HMODULE module) {
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const IMAGE_NT_HEADERS& headers = Headers(module);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(&headers);
  const BYTE *frames = nullptr, *end = nullptr;
  for (WORD i = 0; i < headers.FileHeader.NumberOfSections; ++i, ++section) {
    if (memcmp(section->Name, ".eh_fram", IMAGE_SIZEOF_SHORT_NAME) == 0) {
      frames = base + section->VirtualAddress;
      end = frames + section->Misc.VirtualSize;
    }
  }
  std::vector<DWORD> starts;
  std::vector<std::pair<const BYTE*, BYTE>> encodings;
  for (const BYTE* at = frames; at && at + 12 <= end;) {
    const DWORD length = Read<DWORD>(at);
    if (length == 0 || length == 0xFFFFFFFF) break;
    const DWORD id = Read<DWORD>(at + 4);
    if (id == 0) {
      encodings.emplace_back(at, FdeEncoding(at + 8));
    } else {
      const BYTE* cie = at + 4 - id;
      const auto found = std::find_if(encodings.begin(), encodings.end(), [&](const auto& e) { return e.first == cie; });
      const BYTE encoding = found == encodings.end() ? kNoEncoding : found->second;
      const BYTE format = encoding & 0x0F, application = encoding & 0x70;
      if ((format == 0x00 || format == 0x03 || format == 0x0B) && (application == 0x00 || application == 0x10)) {
        const uintptr_t address = Read<DWORD>(at + 8) + (application == 0x10 ? reinterpret_cast<uintptr_t>(at + 8) : 0);
        const DWORD rva = static_cast<DWORD>(address - reinterpret_cast<uintptr_t>(base));
        if (rva - headers.OptionalHeader.BaseOfCode < headers.OptionalHeader.SizeOfCode) starts.push_back(rva);
      }
    }
    at += 4 + length;
  }
  return starts;
}
#endif

DWORD InvokeRva(VGCore::IVGAppPlugin* plugin) {
  void* const* vtable = *reinterpret_cast<void* const* const*>(plugin);
  return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(vtable[kInvokeSlot]) -
                            reinterpret_cast<ULONG_PTR>(PluginModule::Get().module()));
}

// The host's call to Invoke, with the check a host built with the guard makes
// first. clang makes it in the 64-bit test program; GCC, which compiles the
// 32-bit one, makes none, so there it is made here, as clang's x86 code does:
// the target in ecx, through the check pointer, which the system points at
// the same check in every guarded image.
void CheckTheHostsCallToInvoke(VGCore::IVGAppPlugin* plugin) {
#if defined(_WIN64)
  (void)plugin;
#else
  const HMODULE module = PluginModule::Get().module();
  void* const* vtable = *reinterpret_cast<void* const* const*>(plugin);
  void* const check = *reinterpret_cast<void* const*>(Field<ULONG_PTR>(module, kGuardFields));
  __asm__ volatile("call *%0" : : "r"(check), "c"(vtable[kInvokeSlot]) : "eax", "edx", "memory", "cc");
#endif
}

class ControlFlowGuard : public PluginTest {};

// The plug-in's own calls out, and the host's calls in, each to a target the
// table lists; the counts are those of this one session.
TEST_F(ControlFlowGuard, TheShippedPluginIsInstrumentedAndAWholeSessionPassesTheCheck) {
  const HMODULE module = PluginModule::Get().module();
  ASSERT_TRUE(Headers(module).OptionalHeader.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_GUARD_CF);
  const DWORD flags = Field<DWORD>(module, kGuardFlags);
  EXPECT_EQ(flags & (kGuardCfInstrumented | kGuardCfFunctionTablePresent),
            kGuardCfInstrumented | kGuardCfFunctionTablePresent)
      << "flags 0x" << std::hex << flags;
  ASSERT_TRUE(GuardCheck::Armed()) << "the check is not in place";
  EXPECT_TRUE(GuardCheck::ArmedBeforeEntryPoint()) << "the check came after the DLL's entry point ran";
  const std::vector<DWORD> table = Table(module);
  ASSERT_FALSE(table.empty());
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
  EXPECT_EQ(GuardCheck::TableEntries(), table.size());

  const unsigned long long before = GuardCheck::CallsChecked();
  Attach();
  ASSERT_EQ(plugin->Activate(), S_OK);
  VARIANT_BOOL enabled = VARIANT_FALSE;
  EXPECT_EQ(AskStateOfSendByDropwell(Sink(), &enabled), S_OK);
  EXPECT_EQ(enabled, VARIANT_TRUE);
  // No drawing is open: the send reports its error in a box.
  CheckTheHostsCallToInvoke(plugin);
  EXPECT_EQ(ClickSendByDropwell(Sink()), S_OK);
  EXPECT_EQ(plugin->Deactivate(), S_OK);
  const unsigned long long checked = GuardCheck::CallsChecked() - before;
  const std::vector<DWORD> reached = GuardCheck::TargetsReached();
  EXPECT_GT(checked, 0u);
  EXPECT_THAT(reached, Contains(InvokeRva(plugin)));
  printf("a session: %llu indirect calls checked; %zu of the table's %zu targets reached since the load\n", checked,
         reached.size(), table.size());
}

// What the child plants, in its folder's case.txt.
enum class Plant { kMiddleOfAFunction, kFunctionLeftOut, kTableWithoutInvoke };

struct PlantCase {
  const char* name;
  Plant plant;
};

class ControlFlowGuardChild : public PluginTest {
 protected:
  // In the child: the planted call, which must not return.
  void CallThePlant(Plant plant) {
    const HMODULE module = PluginModule::Get().module();
    if (plant == Plant::kTableWithoutInvoke) {
      // The host calls Invoke, which this copy's table leaves out.
      fprintf(stderr, "the host calls Invoke\n");
      fflush(stderr);
      CheckTheHostsCallToInvoke(plugin);
      ClickSendByDropwell(Sink());
    } else {
      // The plug-in calls AddRef through the application's table, planted.
      uintptr_t target = 0;
      if (plant == Plant::kMiddleOfAFunction) {
        target = reinterpret_cast<uintptr_t>(GetProcAddress(module, "_AttachPlugin@4")) + 1;
      } else {
        target = FunctionLeftOut(module);
      }
      void* vtable[8] = {};
      vtable[1] = reinterpret_cast<void*>(target);
      struct {
        void** vtable;
      } application = {vtable};
      fprintf(stderr, "the plug-in calls %p\n", reinterpret_cast<void*>(target));
      fflush(stderr);
      plugin->AttachApplication(reinterpret_cast<VGCore::IHostApplication*>(&application));
    }
    fprintf(stderr, "the call went through\n");
    fflush(stderr);
  }

  // A function of the image, from its unwind table, that its guard table
  // does not list: a function no pointer is ever taken to.
  static uintptr_t FunctionLeftOut(HMODULE module) {
    const std::vector<DWORD> table = Table(module);
    for (const DWORD start : FunctionStarts(module)) {
      if (!std::binary_search(table.begin(), table.end(), start)) return reinterpret_cast<uintptr_t>(module) + start;
    }
    return 0;
  }

  // The shipped DLL, copied into `folder` with Invoke left out of its table.
  static std::wstring CopyWithoutInvoke(const std::wstring& folder, DWORD invoke) {
    const std::wstring shipped = testing_support::ProgramFolder() + L"DropwellSend.cpg";
    std::ifstream in(shipped.c_str(), std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const HMODULE module = PluginModule::Get().module();
    const auto* headers = &Headers(module);
    const auto* sections = IMAGE_FIRST_SECTION(headers);
    auto offset = [&](DWORD rva) -> size_t {
      for (WORD i = 0; i < headers->FileHeader.NumberOfSections; ++i) {
        if (rva >= sections[i].VirtualAddress && rva < sections[i].VirtualAddress + sections[i].SizeOfRawData)
          return rva - sections[i].VirtualAddress + sections[i].PointerToRawData;
      }
      return 0;
    };
    const ULONG_PTR base = reinterpret_cast<ULONG_PTR>(module);
    const DWORD config = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG].VirtualAddress;
    const size_t stride = 4 + (Field<DWORD>(module, kGuardFlags) >> 28);
    const size_t count = Field<ULONG_PTR>(module, kFunctionCount);
    const size_t table = offset(static_cast<DWORD>(Field<ULONG_PTR>(module, kFunctionTable) - base));
    for (size_t i = 0; i < count; ++i) {
      DWORD rva;
      memcpy(&rva, &file[table + i * stride], sizeof(rva));
      if (rva != invoke) continue;
      std::copy(file.begin() + static_cast<ptrdiff_t>(table + (i + 1) * stride),
                file.begin() + static_cast<ptrdiff_t>(table + count * stride),
                file.begin() + static_cast<ptrdiff_t>(table + i * stride));
      const ULONG_PTR fewer = count - 1;
      memcpy(&file[offset(config) + kFunctionCount], &fewer, sizeof(fewer));
      break;
    }
    const std::wstring planted = folder + L"\\DropwellSend.cpg";
    std::ofstream out(planted.c_str(), std::ios::binary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    return planted;
  }
};

// A guarded Windows ends the process with the fast fail before the call, and
// tells only a debugger; so does Wine's 64-bit side with the check in place.
// Under the emulator that runs 32-bit programs here, Wine raises an illegal
// instruction at the fast fail's int 0x29 instead, which handlers see.
TEST_F(ControlFlowGuardChild, RefusesACallIntoAFunctionsMiddleToAFunctionLeftOutAndToATargetATableMisses) {
  wchar_t childFolder[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(kChildFolder, childFolder, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    std::ifstream which((std::wstring(childFolder) + L"\\case.txt").c_str());
    int plant = -1;
    which >> plant;
    testing_support::ReportExceptionsHandlersSee();
    if (static_cast<Plant>(plant) != Plant::kTableWithoutInvoke) Attach();
    CallThePlant(static_cast<Plant>(plant));
    return;
  }

  ASSERT_TRUE(GuardCheck::Armed());
  const DWORD invoke = InvokeRva(plugin);
  const PlantCase cases[] = {{"a call into the middle of a function", Plant::kMiddleOfAFunction},
                             {"a call to a function the table leaves out", Plant::kFunctionLeftOut},
                             {"the host's call to Invoke, which a planted table misses", Plant::kTableWithoutInvoke}};
  for (const PlantCase& planted : cases) {
    SCOPED_TRACE(planted.name);
    const std::wstring folder = testing_support::MakeScratchFolder(L"guard-child");
    std::ofstream((folder + L"\\case.txt").c_str()) << static_cast<int>(planted.plant);
    const std::wstring copy = planted.plant == Plant::kTableWithoutInvoke ? CopyWithoutInvoke(folder, invoke) : L"";
    const ChildRun run = testing_support::RunThisCaseInAChild(kChildFolder, folder, copy);
    testing_support::RemoveTree(folder);
    ASSERT_TRUE(run.ended) << "the child did not end within a minute; " << run.Shown();
    EXPECT_THAT(run.output, HasSubstr("not in the image's guard function table"));
    EXPECT_THAT(run.output, Not(HasSubstr("the call went through")));
#if defined(_WIN64)
    EXPECT_EQ(run.status, STATUS_STACK_BUFFER_OVERRUN) << "exit status 0x" << std::hex << run.status;
    EXPECT_THAT(run.output, Not(HasSubstr("a handler saw")));
    std::vector<const ChildException*> fastFails;
    for (const ChildException& exception : run.exceptions) {
      if (exception.code == STATUS_STACK_BUFFER_OVERRUN) fastFails.push_back(&exception);
    }
    ASSERT_EQ(fastFails.size(), 1u) << "of " << run.exceptions.size() << " exceptions";
    EXPECT_FALSE(fastFails[0]->firstChance) << "handlers were offered it";
    EXPECT_THAT(fastFails[0]->parameters, ::testing::ElementsAre(kGuardIcallCheckFailure));
#else
    EXPECT_EQ(run.status, STATUS_ILLEGAL_INSTRUCTION) << "exit status 0x" << std::hex << run.status;
    EXPECT_THAT(run.output, HasSubstr("a handler saw 0xC000001D at an instruction CD 29 with ecx 10\n"));
#endif
    if (HasFailure()) ADD_FAILURE() << run.Shown();
  }
}

#else

// The coverage build is GCC's, which emits no guard: the image says so.
TEST(ControlFlowGuard, ABuildWithoutTheGuardIsNotMarkedGuarded) {
  const HMODULE module = PluginModule::Get().module();
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto& headers =
      *reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  EXPECT_FALSE(headers.OptionalHeader.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_GUARD_CF);
  EXPECT_FALSE(GuardCheck::Armed());
}

#endif

}  // namespace
