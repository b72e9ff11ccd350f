// What the plug-in costs the host, beside what a plug-in that does nothing
// costs: per event, per load, per activation, and on disk. One table per run.
//   bench.exe [--x86-cpg PATH] [--events]   (--events: the event table alone)

#include <windows.h>

#include <oleauto.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "testing/allocations.h"
#include "testing/fake_host.h"
#include "testing/message_boxes.h"
#include "testing/plugin_module.h"
#include "tools/bench/trivial_dispatch.h"

namespace {

using testing_support::Allocations;
using testing_support::MessageBoxes;
using testing_support::PluginModule;

// The name in wmain's second query. The run fails unless the plug-in answers it VARIANT_TRUE, so
// this text must match the command the plug-in knows as its own.
constexpr wchar_t kOwnCommand[] = L"Send by Dropwell";
// Another plug-in's command, as most queries name one.
constexpr wchar_t kForeignCommand[] = L"Acme.ExportSelection";
// AddBars gives each of these the same controls. ActivateOnce looks for the new button on
// "Standard", and PrintActivation counts 4 bars by a literal, so a change here must be carried
// there too.
constexpr const wchar_t* kBars[] = {L"Standard", L"Property Bar", L"Status Bar", L"Toolbox"};

// Odd, like the other round counts, so a median is a value that was really measured and not the
// mean of two.
constexpr int kEventRounds = 15;
constexpr long kCallsPerRound = 2000000;
// A separate, untimed pass per event. PrintEvents divides the counted attempts by this to get
// allocations per call.
constexpr long kAllocationCalls = 200000;
constexpr int kCycleRounds = 41;
// 163840 bytes, and a file must be smaller, not equal. The goal texts in PrintFiles spell out 160
// KiB and do not follow this constant.
constexpr long long kSizeGoal = 160 * 1024;
// Goals are multiples of the cost of an empty Invoke, not nanoseconds, so they do not hang on the
// speed of the machine.
constexpr double kForeignGoal = 1.5;
constexpr double kOwnGoal = 2.0;
// An event the plug-in ignores costs the host no more than another command's query.
constexpr double kIgnoredGoal = 1.5;
// Columns of the separator rules, and where the import list in PrintFiles wraps.
constexpr int kWidth = 118;

// ------------------------------------------------------------------- helpers

[[noreturn]] void Fail(const char* what) {
  // Flushed first so that the tables already printed come out ahead of the error. ExitProcess does
  // not unwind the callers: their destructors and the removal of the scratch copies are skipped.
  fflush(stdout);
  fprintf(stderr, "bench: %s\n", what);
  fflush(stderr);
  ExitProcess(1);
}

// Set by wmain before the first measurement; Microseconds divides by it, so a conversion made
// earlier would divide by zero.
double g_ticksPerSecond = 0;

long long Ticks() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// With 10,000,000 ticks a second, a difference of 25 ticks is 2.5 us.
double Microseconds(long long ticks) { return static_cast<double>(ticks) * 1e6 / g_ticksPerSecond; }

struct Stats {
  double min = 0;
  double median = 0;
};

// Takes its values by copy, since sorting the caller's vector would lose the order of the rounds.
// {5, 1, 3} gives min 1 and median 3; {1, 2, 4, 9} gives min 1 and median (2 + 4) / 2 = 3. No
// values give zeros.
Stats Summarise(std::vector<double> values) {
  Stats stats;
  if (values.empty()) return stats;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  stats.min = values.front();
  stats.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return stats;
}

// For printing paths with the narrow printf: each UTF-16 unit outside ASCII becomes one '?', so a
// surrogate pair shows as two.
std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

// The host's four bars, each with `perBar` controls none of which is ours.
void AddBars(fake::Host& host, int perBar) {
  std::vector<std::wstring> labels;
  for (int i = 1; i <= perBar; ++i) labels.push_back(L"Control " + std::to_wstring(i));
  for (const wchar_t* bar : kBars) host.AddBar(bar, labels);
}

// ----------------------------------------------------------------- the files

struct FileFacts {
  // Inspect fills these in stages. A file that exists but whose headers cannot be read has found
  // and size set, and the rest left at zero or false.
  bool found = false;
  long long size = 0;
  WORD machine = 0;
  bool stripped = false;
  ULONGLONG imageBase = 0;
};

// Size, and from the headers the machine, whether symbols remain and where
// the image wants to be mapped.
FileFacts Inspect(const std::wstring& path) {
  FileFacts facts;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return facts;
  facts.found = true;
  // The two halves form one 64-bit size: a high part of 1 and a low part of 0 is 4294967296 bytes.
  facts.size = (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return facts;
  // The headers are looked for in the first 4096 bytes alone; a file whose PE header starts beyond
  // them keeps machine and base at 0.
  BYTE head[4096] = {};
  DWORD got = 0;
  // The result needs no check of its own: after a failed read got is still 0, and the size test
  // below gives up.
  ReadFile(file, head, sizeof(head), &got, nullptr);
  CloseHandle(file);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(head);
  if (got < sizeof(IMAGE_DOS_HEADER) || dos->e_magic != IMAGE_DOS_SIGNATURE) return facts;
  const LONG at = dos->e_lfanew;
  // The negative offset is ruled out before the cast makes it unsigned. The room asked for is that
  // of the larger 64-bit headers, 264 bytes, whichever kind the file has: an offset of 128 needs
  // at least 392 bytes read.
  if (at < 0 || static_cast<DWORD>(at) + sizeof(IMAGE_NT_HEADERS64) > got) return facts;
  if (memcmp(head + at, "PE\0\0", 4) != 0) return facts;
  const auto* coff = reinterpret_cast<const IMAGE_FILE_HEADER*>(head + at + 4);
  facts.machine = coff->Machine;
  // The COFF header points to a symbol table and counts its entries; both must be zero for the
  // file to count as stripped.
  facts.stripped = coff->PointerToSymbolTable == 0 && coff->NumberOfSymbols == 0;
  // Magic is the first field in both layouts, so it can be read through the 64-bit type before the
  // kind is known. ImageBase differs in offset and width, hence the two branches.
  const BYTE* optional = head + at + 4 + sizeof(IMAGE_FILE_HEADER);
  if (reinterpret_cast<const IMAGE_OPTIONAL_HEADER64*>(optional)->Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    facts.imageBase = reinterpret_cast<const IMAGE_OPTIONAL_HEADER64*>(optional)->ImageBase;
  else
    facts.imageBase = reinterpret_cast<const IMAGE_OPTIONAL_HEADER32*>(optional)->ImageBase;
  return facts;
}

struct ImportedDll {
  // The functions stand in the order of the import table, one without a name as '#' and its
  // ordinal.
  std::string name;
  std::vector<std::string> functions;
};

// The loaded module's import directory, read through the name table (the
// address table may be hooked).
std::vector<ImportedDll> Imports(HMODULE module) {
  std::vector<ImportedDll> dlls;
  auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  // An image that imports nothing has no directory; without this test the loop would read the
  // image's own DOS header as descriptors.
  if (!dir.VirtualAddress) return dlls;
  // The table carries no count: a descriptor whose Name is 0 ends it, as a zero entry ends each
  // thunk list below. The offsets are relative to the mapped base, so this works on a loaded
  // module and not on a file read into memory.
  for (auto* desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); desc->Name;
       ++desc) {
    ImportedDll dll;
    dll.name = reinterpret_cast<const char*>(base + desc->Name);
    const DWORD table = desc->OriginalFirstThunk ? desc->OriginalFirstThunk : desc->FirstThunk;
    for (auto* thunk = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + table); thunk->u1.AddressOfData;
         ++thunk) {
      // The entry's top bit says that its low 16 bits are an ordinal and not the offset of a name;
      // ordinal 12 is listed as "#12".
      if (IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal)) {
        dll.functions.push_back("#" + std::to_string(IMAGE_ORDINAL(thunk->u1.Ordinal)));
      } else {
        const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + thunk->u1.AddressOfData);
        dll.functions.push_back(reinterpret_cast<const char*>(byName->Name));
      }
    }
    dlls.push_back(std::move(dll));
  }
  return dlls;
}

// ------------------------------------------------------------ the load cycle

struct Cycle {
  // The sum of the three parts below, not the time from first to last tick: what happens between
  // loading and the first call is left out.
  double us = 0;
  double loadUs = 0;    // LoadLibrary + GetProcAddress
  double callsUs = 0;   // AttachPlugin .. Release
  double unloadUs = 0;  // FreeLibrary
  size_t calls = 0;
  size_t boxes = 0;
  // Whether the image was mapped at the base its header asks for. A relocated image costs the
  // loader extra work, so PrintLoad shows this beside the times.
  bool preferredBase = false;
  bool unloaded = false;
};

// LoadLibrary .. FreeLibrary of `path` against a host where nothing fails.
// Routing the message boxes is not timed: a real host does not do it.
Cycle LoadCycle(const std::wstring& path, ULONGLONG imageBase) {
  // A fresh host for each cycle, so the call count starts at nothing. Its 4 bars and 5 controls
  // are also stated as text in PrintLoad.
  fake::Host host;
  host.AddBar(L"Standard", {L"New", L"Open"});
  host.AddBar(L"Property Bar", {L"Font"});
  host.AddBar(L"Status Bar", {});
  host.AddBar(L"Toolbox", {L"Pick", L"Shape"});
  MessageBoxes::Get().Reset();

  const long long t0 = Ticks();
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) Fail("LoadLibrary failed in the load cycle");
  auto attach = reinterpret_cast<testing_support::AttachPluginFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "_AttachPlugin@4")));
  const long long t1 = Ticks();
  // Tested after t1 is taken, so the check does not count towards the load time.
  if (!attach) Fail("no _AttachPlugin@4 in the load cycle");
  // Needs the loaded module, and comes before the first call into the plug-in so that a box shown
  // by any of them is counted instead of waiting for a click.
  MessageBoxes::Install(module);

  const long long t2 = Ticks();
  VGCore::IVGAppPlugin* plugin = nullptr;
  attach(&plugin);
  if (!plugin) Fail("AttachPlugin made no object in the load cycle");
  plugin->AttachApplication(host.app());
  plugin->Activate();
  plugin->Deactivate();
  plugin->DetachApplication();
  // The object's code lives in the module, so the last reference has to go before FreeLibrary.
  plugin->Release();
  const long long t3 = Ticks();
  FreeLibrary(module);
  const long long t4 = Ticks();

  Cycle cycle;
  cycle.loadUs = Microseconds(t1 - t0);
  cycle.callsUs = Microseconds(t3 - t2);
  cycle.unloadUs = Microseconds(t4 - t3);
  // t2 - t1, the routing of the message boxes, is in none of the parts. Loading in 300 us, calls
  // of 50 and unloading in 100 make 450, however long the routing took.
  cycle.us = cycle.loadUs + cycle.callsUs + cycle.unloadUs;
  cycle.calls = host.calls.size();
  cycle.boxes = MessageBoxes::Get().shown().size();
  cycle.preferredBase = reinterpret_cast<ULONGLONG>(module) == imageBase;
  // The path names this copy alone, so a handle still found means that FreeLibrary did not drop
  // the last reference and the next round would not measure a real load.
  cycle.unloaded = GetModuleHandleW(path.c_str()) == nullptr;
  // Ends the whole run: times from a cycle that used the host in a way the fake does not expect
  // would not be worth comparing.
  if (!host.unexpected.empty()) Fail("the load cycle made an unexpected host call");
  return cycle;
}

struct CycleSeries {
  // Grown together by Add, so one index means the same round in all four.
  std::vector<double> total, load, calls, unload;
  // Overwritten each round; PrintLoad takes the host-call count from it, so that figure is the
  // last round's and not a median.
  Cycle last;
  bool allPreferred = true;
  bool allUnloaded = true;
  size_t boxes = 0;

  // The two flags can only go from true to false: one relocated or lingering copy shows as NO for
  // the whole series. Boxes add up over the rounds.
  void Add(const Cycle& cycle) {
    total.push_back(cycle.us);
    load.push_back(cycle.loadUs);
    calls.push_back(cycle.callsUs);
    unload.push_back(cycle.unloadUs);
    allPreferred = allPreferred && cycle.preferredBase;
    allUnloaded = allUnloaded && cycle.unloaded;
    boxes += cycle.boxes;
    last = cycle;
  }
};

struct LoadResults {
  CycleSeries plugin, empty;
  std::vector<double> extra;  // plug-in minus empty, per round
};

// Each .cpg is copied to its own name in a scratch folder: loading the file
// beside the program again would only add a reference to a loaded module.
// Runs before anything else loads the plug-in, so the copy is mapped where a
// host would map it instead of being relocated.
LoadResults MeasureLoadCycles(const std::wstring& program) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // GetTempPathW ends its path with a backslash, so the folder name follows directly; program is
  // used the same way below.
  const std::wstring scratch = std::wstring(temp) + L"dropwell-bench\\";
  CreateDirectoryW(scratch.c_str(), nullptr);
  const std::wstring pluginCopy = scratch + L"DropwellSend-cycle.cpg";
  const std::wstring emptyCopy = scratch + L"empty-cycle.cpg";
  // FALSE lets the copy replace one left behind by a run that ended early.
  if (!CopyFileW((program + L"DropwellSend.cpg").c_str(), pluginCopy.c_str(), FALSE) ||
      !CopyFileW((program + L"empty.cpg").c_str(), emptyCopy.c_str(), FALSE))
    Fail("cannot copy the .cpg files to the scratch folder");
  // Read once, outside the rounds, from the very files that are loaded.
  const ULONGLONG pluginBase = Inspect(pluginCopy).imageBase;
  const ULONGLONG emptyBase = Inspect(emptyCopy).imageBase;

  LoadCycle(pluginCopy, pluginBase);  // warm the file cache and the loader for both
  LoadCycle(emptyCopy, emptyBase);
  LoadResults results;
  for (int round = 0; round < kCycleRounds; ++round) {
    const Cycle mine = LoadCycle(pluginCopy, pluginBase);
    const Cycle base = LoadCycle(emptyCopy, emptyBase);
    results.plugin.Add(mine);
    results.empty.Add(base);
    // Paired by round, so a slow stretch that hits both modules largely cancels out.
    results.extra.push_back(mine.us - base.us);
  }
  // Works only once both copies are unloaded, as Windows does not delete a mapped image. The
  // folder goes only if it is then empty.
  DeleteFileW(pluginCopy.c_str());
  DeleteFileW(emptyCopy.c_str());
  RemoveDirectoryW(scratch.c_str());
  return results;
}

// ---------------------------------------------------------------- the events

// Out of line and fed an opaque pointer: the same loop drives every sink, and
// each call goes through the table as the host makes it.
__attribute__((noinline)) void CallInvoke(IDispatch* target, DISPID id, DISPPARAMS* params, long count) {
  // Result, exception and argument-error pointers are null throughout; a query's answer travels
  // through the by-reference argument in params, which each call shares and may overwrite.
  for (long i = 0; i < count; ++i)
    target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, params, nullptr, nullptr, nullptr);
}

// The loop itself is part of the figure, for the plug-in and the empty sink alike. 2,000,000 calls
// in 6000 us are 3 ns each.
double NsPerCall(IDispatch* target, DISPID id, DISPPARAMS* params, long count) {
  const long long start = Ticks();
  CallInvoke(target, id, params, count);
  return Microseconds(Ticks() - start) * 1e3 / static_cast<double>(count);
}

// A command-state query as the host makes it: id, answer pointer, unused.
struct StateQuery {
  // DISPPARAMS holds its arguments last first, so the command id, the first argument, sits in
  // args[2] and the unused one in args[0].
  explicit StateQuery(const wchar_t* command) {
    for (VARIANT& arg : args) VariantInit(&arg);
    V_VT(&args[2]) = VT_BSTR;
    V_BSTR(&args[2]) = SysAllocString(command);
    V_VT(&args[1]) = VT_BYREF | VT_BOOL;
    // Points into this same object, so a write by the sink shows up in answer. It also ties the
    // query to its address.
    V_BOOLREF(&args[1]) = &answer;
    V_VT(&args[0]) = VT_I4;
    V_I4(&args[0]) = 0;
    params = {args, nullptr, 3, 0};
  }
  // The BSTR is the one thing owned here; the other two hold a borrowed pointer and a number.
  ~StateQuery() { VariantClear(&args[2]); }
  // A copy would free the same BSTR twice, and its params and answer pointer would still lead into
  // the original.
  StateQuery(const StateQuery&) = delete;
  StateQuery& operator=(const StateQuery&) = delete;

  VARIANT args[3];
  VARIANT_BOOL answer = 0x1234;  // neither answer: shows whether one was written
  DISPPARAMS params;
};

struct EventRow {
  const char* name;
  DISPID id;
  // Borrowed: what it points to must outlive the row. The query behind it is reused for every
  // round.
  DISPPARAMS* params;
  double goal;  // most the plug-in may cost, in empty Invokes; 0: none set
  std::vector<double> plugin, empty, ratio;
  int attempts = 0;
  long heap = 0;
};

// Plug-in and empty sink alternate within each round, so a slower stretch of
// the machine hits both; the verdict takes the median of per-round ratios.
void MeasureEvents(std::vector<EventRow>& rows, IDispatch* sink, IDispatch* empty) {
  // An untimed warm-up of 500,000 calls per sink and row, so the first round does not pay for cold
  // caches.
  for (EventRow& row : rows) {
    CallInvoke(empty, row.id, row.params, kCallsPerRound / 4);
    CallInvoke(sink, row.id, row.params, kCallsPerRound / 4);
  }
  for (int round = 0; round < kEventRounds; ++round) {
    for (EventRow& row : rows) {
      const double base = NsPerCall(empty, row.id, row.params, kCallsPerRound);
      const double mine = NsPerCall(sink, row.id, row.params, kCallsPerRound);
      row.empty.push_back(base);
      row.plugin.push_back(mine);
      // Taken within the round: 4.5 ns against 3.0 gives 1.5. A round that is slow for both keeps
      // about the same ratio, where comparing medians from different rounds might not.
      row.ratio.push_back(mine / base);
    }
  }
  for (EventRow& row : rows) {
    // Reset right before the calls and read right after, so the counts belong to this row and to
    // the plug-in's sink alone.
    Allocations::Get().Reset();
    CallInvoke(sink, row.id, row.params, kAllocationCalls);
    row.attempts = Allocations::Get().attempts();
    row.heap = Allocations::Get().heapAllocations();
  }
}

// ---------------------------------------------------------------- activation

struct Activation {
  double us = 0;
  size_t calls = 0;
  int attempts = 0;
};

// Times a single Activate on a new host and plug-in object. The counters are cleared after
// AttachApplication, so its host calls and allocations are not charged to the activation.
Activation ActivateOnce(int perBar) {
  fake::Host host;
  AddBars(host, perBar);
  MessageBoxes::Get().Reset();
  VGCore::IVGAppPlugin* plugin = PluginModule::Get().Create();
  plugin->AttachApplication(host.app());
  host.calls.clear();
  Allocations::Get().Reset();

  const long long start = Ticks();
  plugin->Activate();
  const long long stop = Ticks();

  Activation run;
  run.us = Microseconds(stop - start);
  // Call and allocation counts are read before anything else touches the host or the plug-in, and
  // the verdicts wait until the object is released.
  run.calls = host.calls.size();
  run.attempts = Allocations::Get().attempts();
  // Looked at before Deactivate, while the button should still be there: the bar began with perBar
  // controls and must now have exactly one more.
  const bool created = host.Bar(L"Standard")->controls.size() == static_cast<size_t>(perBar) + 1;
  plugin->Deactivate();
  plugin->DetachApplication();
  // Release returns the remaining count; anything but 0 means that a reference leaked during the
  // activation.
  if (plugin->Release() != 0) Fail("the plug-in object outlived its last Release");
  if (!created) Fail("Activate did not create the button");
  if (!MessageBoxes::Get().shown().empty()) Fail("Activate showed a message box");
  if (!host.unexpected.empty() || host.OutstandingRefs() != 0) Fail("Activate misused the host");
  return run;
}

struct BarSize {
  int perBar;
  int rounds;
  std::vector<double> us;
  size_t calls = 0;
  int attempts = 0;
};

void MeasureActivation(std::vector<BarSize>& sizes) {
  for (BarSize& size : sizes) {
    // A first activation whose result is dropped, as a warm-up for this size.
    ActivateOnce(size.perBar);
    for (int round = 0; round < size.rounds; ++round) {
      const Activation run = ActivateOnce(size.perBar);
      size.us.push_back(run.us);
      // Unlike the times, these keep the last round's value; they stand for the size as a whole in
      // PrintActivation.
      size.calls = run.calls;
      size.attempts = run.attempts;
    }
  }
}

// ----------------------------------------------------------------- printing

struct Goal {
  std::string what;
  std::string measured;
  // Ignored where known is false: PrintGoals then counts the goal as not measured, not as missed.
  bool met;
  bool known = true;  // false: the figure could not be measured
};

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }
const char* YesNo(bool yes) { return yes ? "yes" : "NO"; }

void Rule() { printf("%s\n", std::string(kWidth, '-').c_str()); }

void Section(const char* title) {
  Rule();
  printf("%s\n", title);
}

std::string SizeText(const FileFacts& facts) {
  // A missing file is told here in words; an existing one of 163840 bytes reads "163840 bytes
  // (160.0 KiB)" and whether it is stripped.
  if (!facts.found) return "not found";
  char text[96];
  snprintf(text, sizeof(text), "%lld bytes (%.1f KiB)%s", facts.size, facts.size / 1024.0,
           facts.stripped ? ", stripped" : ", NOT stripped");
  return text;
}

const char* MachineName(WORD machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_I386: return "x86";
    case IMAGE_FILE_MACHINE_AMD64: return "x64";
    default: return "?";
  }
}

// Prints one line per event and appends its goals: a ratio goal where the row sets one, and a goal
// of no allocations for each row.
void PrintEvents(const std::vector<EventRow>& rows, size_t hostCalls, std::vector<Goal>& goals) {
  Section("EVENTS  IDispatch::Invoke on the subscribed sink vs. an empty Invoke (own object, separate unit, same "
          "call loop)");
  printf("  %d rounds x %ld calls, alternating; ratio = plug-in / empty: median of per-round ratios "
         "(ratio of minima)\n",
         kEventRounds, kCallsPerRound);
  printf("  %-37s %17s %17s %16s %11s %-9s %s\n", "path", "plug-in ns/call", "empty ns/call", "ratio",
         "allocs/call", "goal", "verdict");
  for (const EventRow& row : rows) {
    const Stats mine = Summarise(row.plugin);
    const Stats base = Summarise(row.empty);
    const Stats ratio = Summarise(row.ratio);
    char goal[32] = "none set";
    if (row.goal > 0) snprintf(goal, sizeof(goal), "<= %.1fx", row.goal);
    // A ratio equal to the goal still meets it. For a row without a goal this is meaningless, and
    // it is used only behind the tests for goal > 0.
    const bool met = ratio.median <= row.goal;
    printf("  %-37s %7.2f / %7.2f %7.2f / %7.2f %6.2fx (%5.2fx) %11.6g %-9s %s\n", row.name, mine.min,
           mine.median, base.min, base.median, ratio.median, mine.min / base.min,
           static_cast<double>(row.attempts) / kAllocationCalls, goal, row.goal > 0 ? Verdict(met) : "-");
    char measured[80];
    if (row.goal > 0) {
      snprintf(measured, sizeof(measured), "%.2fx (median %.2f vs %.2f ns)", ratio.median, mine.median,
               base.median);
      goals.push_back({std::string(row.name) + ": " + goal + " empty", measured, met});
    }
    // The buffer can be reused because the goal pushed above holds its own std::string copy of the
    // text.
    snprintf(measured, sizeof(measured), "%d in %ld calls (heap %ld)", row.attempts, kAllocationCalls, row.heap);
    goals.push_back({std::string(row.name) + ": 0 allocations", measured, row.attempts == 0});
  }
  printf("  rows 1-2 as the host sends them: command id VT_BSTR, answer VT_BYREF|VT_BOOL, VT_I4; row 3 without "
         "arguments\n");
  printf("  answers checked: other command untouched, own command VARIANT_TRUE; host calls during all event "
         "calls: %zu\n",
         hostCalls);
}

void PrintLoad(const LoadResults& results) {
  Section("LOAD CYCLE  LoadLibrary + AttachPlugin + AttachApplication + Activate + Deactivate + "
          "DetachApplication + Release + FreeLibrary");
  printf("  %d rounds, plug-in and empty alternating, each a copy under its own name; host: 4 bars, 5 controls, "
         "button created\n",
         kCycleRounds);
  printf("  %-17s %19s %11s %11s %11s %10s %9s %8s\n", "module", "us per cycle", "LoadLibrary", "calls",
         "FreeLibrary", "host calls", "own base", "unloaded");
  printf("  %-17s %19s %35s\n", "", "min / median", "(medians, us)");
  const std::pair<const char*, const CycleSeries*> modules[] = {{"DropwellSend.cpg", &results.plugin},
                                                                {"empty.cpg", &results.empty}};
  // The two rows differ only in the series they point to; the figures are medians except for the
  // minimum in the first column.
  for (const auto& [name, series] : modules) {
    const Stats total = Summarise(series->total);
    printf("  %-17s %8.1f / %8.1f %11.1f %11.1f %11.1f %10zu %9s %8s\n", name, total.min, total.median,
           Summarise(series->load).median, Summarise(series->calls).median, Summarise(series->unload).median,
           series->last.calls, YesNo(series->allPreferred), YesNo(series->allUnloaded));
  }
  printf("  plug-in minus empty, median of per-round differences: %+.1f us; ratio of medians %.2fx; "
         "message boxes: %zu\n",
         Summarise(results.extra).median,
         Summarise(results.plugin.total).median / Summarise(results.empty.total).median,
         results.plugin.boxes + results.empty.boxes);
}

void PrintActivation(const std::vector<BarSize>& sizes) {
  Section("ACTIVATE  4 bars of N controls each, button absent (created); times include the fake host's logging "
          "and the allocation hooks");
  printf("  per control = (row N - row 0) / controls; time from the minima\n");
  printf("  %6s %8s %11s %19s %14s %11s %22s\n", "N", "controls", "host calls", "us min / median",
         "calls/control", "us/control", "plug-in allocs/control");
  // The row without controls is the fixed cost taken off every other row, so the caller must put
  // it first. Minima are used since disturbances only add time.
  const double zeroUs = Summarise(sizes[0].us).min;
  std::vector<double> callsPer, usPer;
  for (const BarSize& size : sizes) {
    const Stats us = Summarise(size.us);
    const int controls = 4 * size.perBar;
    // No controls to divide by, and the baseline itself: its per-control columns stay empty.
    if (controls == 0) {
      printf("  %6d %8d %11zu %8.1f / %8.1f %14s %11s %22s\n", size.perBar, controls, size.calls, us.min,
             us.median, "-", "-", "-");
      continue;
    }
    // If the bare host takes 50 calls and the one with 10 controls per bar takes 130, that is 80
    // calls over 40 controls, or 2 each.
    const double calls = (static_cast<double>(size.calls) - static_cast<double>(sizes[0].calls)) / controls;
    const double perUs = (us.min - zeroUs) / controls;
    const double allocs = static_cast<double>(size.attempts - sizes[0].attempts) / controls;
    callsPer.push_back(calls);
    usPer.push_back(perUs);
    printf("  %6d %8d %11zu %8.1f / %8.1f %14.3f %11.3f %22.3f\n", size.perBar, controls, size.calls, us.min,
           us.median, calls, perUs, allocs);
  }
  // Exact comparison is meant: equal whole-number quotients give the same double, and a single
  // extra call at one size shows as DIFFER.
  const bool sameCalls =
      std::all_of(callsPer.begin(), callsPer.end(), [&](double calls) { return calls == callsPer[0]; });
  // Compares the last two sizes, so there must be at least two with controls. From 100 to 1000 per
  // bar a linear activation stays near 1, while one that grows with the square would come near 10.
  const double growth = usPer.back() / usPer[usPer.size() - 2];
  printf("  host calls per control %s for all N; us per control at the largest N is %.2fx that at the one "
         "before -> %s\n",
         sameCalls ? "identical" : "DIFFER", growth, sameCalls && growth <= 1.5 ? "linear" : "NOT linear");
}

void PrintFiles(const std::wstring& program, const std::wstring& x86Cpg, std::vector<Goal>& goals) {
  Section("FILES");
  const FileFacts x64 = Inspect(program + L"DropwellSend.cpg");
  const FileFacts empty = Inspect(program + L"empty.cpg");
  printf("  %-34s %-40s [%s]\n", "DropwellSend.cpg beside bench.exe", SizeText(x64).c_str(),
         MachineName(x64.machine));
  // Stays "not found" when no path is given, which marks the x86 goal as not measured.
  FileFacts x86;
  if (x86Cpg.empty()) {
    printf("  %-34s not measured (no --x86-cpg given)\n", "DropwellSend.cpg, x86");
  } else {
    x86 = Inspect(x86Cpg);
    printf("  %-34s %-40s [%s] %s\n", "DropwellSend.cpg, --x86-cpg", SizeText(x86).c_str(),
           MachineName(x86.machine), Narrow(x86Cpg).c_str());
  }
  printf("  %-34s %-40s [%s]\n", "empty.cpg beside bench.exe", SizeText(empty).c_str(), MachineName(empty.machine));
  // This goal leaves known at true, so a missing x64 file counts as missed, whereas the x86 goal
  // passes on whether its file was found.
  goals.push_back({"x64 .cpg < 160 KiB, stripped", SizeText(x64),
                   x64.found && x64.stripped && x64.size < kSizeGoal && x64.machine == IMAGE_FILE_MACHINE_AMD64});
  goals.push_back({"x86 .cpg < 160 KiB, stripped",
                   x86.found ? SizeText(x86) : x86Cpg.empty() ? "no --x86-cpg given" : "file not found",
                   x86.found && x86.stripped && x86.size < kSizeGoal && x86.machine == IMAGE_FILE_MACHINE_I386,
                   x86.found});

  const std::vector<ImportedDll> imports = Imports(PluginModule::Get().module());
  size_t total = 0;
  for (const ImportedDll& dll : imports) total += dll.functions.size();
  printf("  x64 imports, read from the loaded module: %zu functions from %zu DLLs\n", total, imports.size());
  for (const ImportedDll& dll : imports) {
    std::string line = "    " + dll.name + " (" + std::to_string(dll.functions.size()) + "):";
    for (const std::string& function : dll.functions) {
      // The 1 is the space before the name. A continuation line starts with five spaces and that
      // one, so names there begin in the seventh column.
      if (line.size() + 1 + function.size() > kWidth) {
        printf("%s\n", line.c_str());
        line = "     ";
      }
      line += " " + function;
    }
    printf("%s\n", line.c_str());
  }
}

void PrintGoals(const std::vector<Goal>& goals) {
  Section("GOALS");
  int missed = 0, unknown = 0;
  for (const Goal& goal : goals) {
    printf("  %-55s %-50s %s\n", goal.what.c_str(), goal.measured.c_str(),
           goal.known ? Verdict(goal.met) : "not measured");
    // Known is asked first, as an unmeasured goal also has met at false and would otherwise be
    // counted as missed.
    if (!goal.known)
      ++unknown;
    else if (!goal.met)
      ++missed;
  }
  printf("  %zu goals: %zu met, %d missed, %d not measured\n", goals.size(), goals.size() - missed - unknown,
         missed, unknown);
  Rule();
}

}  // namespace

// Measures first and prints afterwards: load cycles, then events, then activation. A missed goal
// does not change the exit code, which is 0 for a finished run, 1 from Fail and 2 for wrong
// arguments.
int wmain(int argc, wchar_t** argv) {
  std::wstring x86Cpg;
  bool eventsOnly = false;
  for (int i = 1; i < argc; ++i) {
    // With the path left out, the option matches neither branch and ends in the usage text.
    if (wcscmp(argv[i], L"--x86-cpg") == 0 && i + 1 < argc) {
      x86Cpg = argv[++i];
    } else if (wcscmp(argv[i], L"--events") == 0) {
      eventsOnly = true;
    } else {
      fprintf(stderr, "usage: bench.exe [--x86-cpg PATH] [--events]\n");
      return 2;
    }
  }
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  g_ticksPerSecond = static_cast<double>(frequency.QuadPart);
  const std::wstring program = testing_support::ProgramFolder();

  LoadResults load;
  if (!eventsOnly) load = MeasureLoadCycles(program);

  // The plug-in as after its activation: subscribed to a host.
  fake::Host host;
  AddBars(host, 2);
  VGCore::IVGAppPlugin* plugin = PluginModule::Get().Create();
  plugin->AttachApplication(host.app());
  plugin->Activate();
  if (!host.sink) Fail("the plug-in did not subscribe");
  // Drops what attaching and activating called, so that the count read after the events is the
  // events' own.
  host.calls.clear();
  // Declared before the rows, which keep pointers to these queries' params.
  StateQuery foreign(kForeignCommand);
  StateQuery own(kOwnCommand);
  DISPPARAMS noArgs = {nullptr, nullptr, 0, 0};
  std::vector<EventRow> rows = {
      {"Invoke(21), another plug-in's command", 21, &foreign.params, kForeignGoal, {}, {}, {}},
      {"Invoke(21), own command", 21, &own.params, kOwnGoal, {}, {}, {}},
      {"Invoke(18), ignored event", 18, &noArgs, kIgnoredGoal, {}, {}, {}},
  };
  MeasureEvents(rows, host.sink, bench::TrivialDispatch());
  // The start value must have survived every call: any write, even VARIANT_FALSE, would mean that
  // the plug-in answered for a command that is not its own.
  if (foreign.answer != 0x1234) Fail("a query for another command was answered");
  if (own.answer != VARIANT_TRUE) Fail("the query for the own command was not answered VARIANT_TRUE");
  if (!host.unexpected.empty() || !MessageBoxes::Get().shown().empty()) Fail("an event misused the host");
  // Read before Deactivate, whose own calls to the host would be counted otherwise.
  const size_t eventHostCalls = host.calls.size();
  plugin->Deactivate();
  plugin->DetachApplication();
  plugin->Release();

  std::vector<Goal> goals;
  printf("Dropwell Send, performance: %s build under Wine; figures are min / median over rounds\n",
         sizeof(void*) == 8 ? "x64" : "x86");
  PrintEvents(rows, eventHostCalls, goals);
  // The verdicts stand in the event table already; the collected goals are not listed in this
  // mode.
  if (eventsOnly) {
    fflush(stdout);
    return 0;
  }
  // Controls per bar and rounds. PrintActivation needs the 0 first and then rising sizes; the
  // larger hosts get fewer rounds.
  std::vector<BarSize> sizes = {{0, 21, {}}, {10, 21, {}}, {100, 11, {}}, {1000, 7, {}}};
  MeasureActivation(sizes);
  PrintLoad(load);
  PrintActivation(sizes);
  PrintFiles(program, x86Cpg, goals);
  PrintGoals(goals);
  fflush(stdout);
  return 0;
}
