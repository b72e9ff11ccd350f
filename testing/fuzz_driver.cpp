/*
 * Drives the plug-in through random sequences of host calls and checks a set of rules after each
 * top-level step. Run draws a sequence from a seed, RunOnce plays it in a new Runner, and a
 * sequence that breaks a rule is shrunk by replaying shorter candidates. Control goes both ways:
 * Execute calls the plug-in, whose boxes, host calls, saves and process starts come back through
 * OnBox, OnCall, OnSave and OnStart. Those judge the event against the innermost Frame and may run
 * a further step inside the running call. The hooks belong to the process and find their Runner
 * through g_runner, so one Runner runs at a time, and its Run resets them before and after.
 */
#include "testing/fuzz_driver.h"

#include <windows.h>

#include <oleauto.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>

#include "testing/allocations.h"
#include "testing/broken_rules.h"
#include "testing/crash_guard.h"
#include "testing/delivery_app.h"
#include "testing/fake_host.h"
#include "testing/fuzz_steps.h"
#include "testing/message_boxes.h"
#include "testing/plugin_module.h"
#include "testing/process_starts.h"
#include "testing/registry_keys.h"
#include "testing/scoped_environment.h"

namespace fuzz {
namespace {

using testing_support::Allocations;
using testing_support::Box;
using testing_support::MessageBoxes;
using testing_support::ProcessStarts;
using testing_support::RegistryKeys;

// Compared whole with a box's text: CheckBox accepts it as a known message, and OnBox takes an
// answer to it as consent to save. A changed word would break both.
constexpr wchar_t kQuestion[] =
    L"You must save this document before sending it.\n\nDo you want to save and send it now?";
// The macro must expand to a wide string literal. The value is used in the command line that
// OnStart expects.
constexpr wchar_t kAppKey[] = DROPWELL_FUZZ_APP_KEY;

// As the plug-in shows a host's error text: up to its first null, in the ANSI code page.
std::string Ansi(const std::wstring& text) {
  // Without a null, find gives npos and substr takes the whole text; "ab\0cd" becomes "ab".
  const std::wstring head = text.substr(0, text.find(L'\0'));
  if (head.empty()) return {};
  // The length is passed explicitly, so the size returned counts no terminator and bytes gets
  // exactly the converted characters.
  const int size =
      WideCharToMultiByte(CP_ACP, 0, head.data(), static_cast<int>(head.size()), nullptr, 0, nullptr, nullptr);
  // A failed conversion reports 0 and ends as an empty string.
  std::string bytes(size > 0 ? size : 0, '\0');
  if (size > 0)
    WideCharToMultiByte(CP_ACP, 0, head.data(), static_cast<int>(head.size()), &bytes[0], size, nullptr, nullptr);
  return bytes;
}

// ----------------------------------------------------------------- world

using Print = std::function<void(const std::string&)>;

// What outlives one sequence: folders, the registration, TEMP, the module.
class World {
 public:
  // The module comes first, because the crash guard is installed on it, and the scratch folders
  // before the subfolders made inside them. The folders are shared by all sequences of one Run, so
  // files written by one sequence are still there for the next; Runner::Open writes a drawing anew
  // the first time its sequence opens it.
  World() {
    testing_support::PluginModule& module = testing_support::PluginModule::Get();
    attach = module.attach();
    testing_support::CrashGuard::Install(module.module());
    docs = testing_support::MakeScratchFolder(L"fuzz-docs");
    temp = testing_support::MakeScratchFolder(L"fuzz-temp");
    CreateDirectoryW((docs + L"\\Dropwell Delivery").c_str(), nullptr);
    CreateDirectoryW((temp + L"\\" + kWideFolder).c_str(), nullptr);
  }
  ~World() { ProcessStarts::Get().Reset(); }

  // Declared ahead of the other members, so it is destroyed after them.
  testing_support::ScopedEnvironment savedTemp{L"TEMP"};
  testing_support::DeliveryRegistration registration;
  testing_support::AttachPluginFn attach = nullptr;
  std::wstring docs, temp;
};

// The first rule broken in a sequence. An empty rule stands for success, so a rule's name must
// never be empty; the detail may be.
struct Violation {
  std::string rule, detail;
  bool empty() const { return rule.empty(); }
};

// ---------------------------------------------------------------- runner

class Runner;
// Set by Runner::Run for its duration. The process start hook and the broken-rule listener are
// lambdas without captures and reach the running sequence through this pointer.
Runner* g_runner = nullptr;

// One sequence, run against fresh hosts and a fresh plug-in object.
class Runner {
 public:
  // Keeps references, not copies: the world, the sequence and the options must outlive the Runner.
  // Frames and the waiting trigger also point at steps inside the sequence.
  Runner(World& world, const Sequence& sequence, const Print* trace, const Options& options)
      : m_world(world), m_sequence(sequence), m_trace(trace), m_options(options) {}

  Violation Run();
  long steps() const { return m_steps; }
  // Adds to the totals, so one Result can gather many sequences. A sequence counts as one quit at
  // most.
  void AddCoverage(Result& result) const {
    result.boxes += m_boxes;
    result.hostActions += m_actions;
    result.quits += m_quit ? 1 : 0;
    result.saves += m_saves;
    result.copies += m_copies;
    result.starts += m_starts;
  }

 private:
  // What is expected of one plug-in call in progress, and what it has done so far. It lives on the
  // stack of the function making the call, and m_frames lists the open ones with the innermost
  // last. With the default flags, as for Activate, boxes and host calls are allowed but saves and
  // process starts are not.
  struct Frame {
    const Step* step = nullptr;
    bool send = false;      // a click on our command: may act
    bool mustAct = false;   // ... and must
    bool quiet = false;     // an event that must call nothing and show nothing
    // Index of the next scripted reply. A call that shows more boxes than its step has replies
    // gets IDOK for the rest.
    size_t nextReply = 0;
    int buttons = 0, starts = 0;
    int calls = 0, boxes = 0;
    bool agreed = false;    // the save question got an answer other than Cancel
    VGCore::IHostApplication* app = nullptr;  // the application attached when it began
    bool appTaken = false;  // a box of it returned with another application attached
    // Set by OnSave and read by OnStart. While it is empty, a process start breaks a rule.
    std::wstring copy;      // where this send wrote its copy
    std::wstring leaf;      // the file name this send last read
  };

  // Opens a frame for the length of a scope, so that a nested call is judged by its own frame and
  // the outer one takes over again afterwards. After a crash Run clears m_frames itself and does
  // not count on this destructor.
  class Entered {
   public:
    Entered(Runner& runner, Frame& frame) : m_runner(runner) {
      // Remembered here so that OnBox can tell whether the application changed while a box was up.
      frame.app = runner.m_attached;
      runner.m_frames.push_back(&frame);
    }
    ~Entered() { m_runner.m_frames.pop_back(); }

   private:
    Runner& m_runner;
  };

  // --- checks ---
  void Break(const std::string& rule, const std::string& detail) {
    Trace("  !! " + rule + ": " + detail);
    // The first violation stays; later ones are only traced. Shrink looks for the same rule again,
    // so the one recorded must be the one that came first.
    if (m_violation.empty()) m_violation = {rule, detail};
  }
  // The detail is built before the call even when ok holds, so its expressions must work in the
  // good case too. That is why callers test for an empty list before asking for front().
  void Expect(bool ok, const char* rule, const std::string& detail) {
    if (!ok) Break(rule, detail);
  }
  // Compares with S_OK itself: S_FALSE is a success code but counts as a violation here.
  void ExpectS_OK(HRESULT hr, const char* what) {
    Expect(hr == S_OK, "every entry point answers S_OK", std::string(what) + " answered " + Status(hr));
  }
  void CheckSettled(const Step* step);
  void CheckEnd();

  // --- running ---
  static void RunStep(void* context);
  static void RunEnd(void* context);
  void Execute(const Step& step);
  void Invoke(const Step& step);
  void HostChange(const Step& step);
  void Environment(const Step& step);
  void Quit();
  void End();
  // A nonzero first parameter picks the second host. Kinds that use p[0] for something else must
  // not come through here.
  fake::Host& HostOf(const Step& step) { return step.p[0] ? *m_hostB : *m_hostA; }
  void Attach(VGCore::IHostApplication* app);
  // References that the hosts hold on the plug-in through subscriptions. Added to m_hostRefs it
  // gives the count AddRef and Release should answer: 2 host references and 1 subscription make 3.
  long Sinks() const { return (m_hostA->sink ? 1 : 0) + (m_hostB->sink ? 1 : 0); }
  void SetRegistry(DWORD type, const std::string& data);
  fake::FakeDocument& Open(fake::Host& host, const std::wstring& path);

  // --- what the hooks and fakes report ---
  int OnBox(const Box& box);
  void OnCall(fake::Host& host, const std::wstring& call);
  void OnSave(fake::FakeDocument& document, bool inPlace, const std::wstring& target);
  void OnStart(const wchar_t* commandLine);
  void CheckBox(const Box& box);

  // Indents by two spaces per open frame, so a step run from inside a box or host call shows under
  // the call that led to it.
  void Trace(const std::string& line) {
    if (m_trace) (*m_trace)(std::string(2 * m_frames.size(), ' ') + line);
  }

  World& m_world;
  const Sequence& m_sequence;
  const Print* m_trace;
  const Options& m_options;
  std::unique_ptr<fake::Host> m_hostA, m_hostB;
  // A plain pointer whose references are counted in m_hostRefs. It keeps its value after the last
  // Release, since IsFreed is asked about the address, but must not be called through by then.
  VGCore::IVGAppPlugin* m_plugin = nullptr;
  // The step RunStep is to execute; the crash guard passes on just one context pointer, which is
  // the Runner.
  const Step* m_current = nullptr;

  // The host's side of the protocol.
  long m_hostRefs = 0;                         // references the host holds on the plug-in
  VGCore::IHostApplication* m_attached = nullptr;  // what the plug-in should hold
  // Set once the host has quit in mid-call. From then on Execute does nothing, the step loop ends,
  // and End just gives up the remaining subscriptions.
  bool m_quit = false;
  // Set when a guarded call crashed. End and CheckEnd are then skipped, because neither the object
  // nor the balances can be relied on.
  bool m_crashed = false;
  bool m_faultArmed = false;
  std::vector<Frame*> m_frames;
  // One step waiting for a particular host call. There is a single slot, so a later kDuringCall
  // step replaces one still waiting. nth is an absolute count in the host's log: with 3 such calls
  // logged and a distance of 2, it fires at the fifth.
  struct Trigger {
    fake::Host* host = nullptr;
    std::wstring op;
    int nth = 0;
    const Step* action = nullptr;
  } m_during;

  // The world as the plug-in should find it.
  std::wstring m_temp;  // empty: unset or empty
  // Tells an unset TEMP from an empty one. Both leave m_temp empty.
  bool m_tempSet = true;
  bool m_registryReadable = true;
  // The program path as far as its first null, as it must appear in the command line. It has
  // meaning only while m_registryReadable is true.
  std::wstring m_exe;
  std::map<std::wstring, std::string> m_files;  // the drawings' own files: what they should hold
  // Numbers the edits, so that each one adds different text and an outdated file differs from the
  // current content.
  int m_edits = 0;

  Violation m_violation;
  long m_steps = 0;
  long m_boxes = 0, m_actions = 0, m_saves = 0, m_copies = 0, m_starts = 0;
};

void Runner::Attach(VGCore::IHostApplication* app) { m_attached = app; }

// Opens the drawing with the content m_files expects at that path. The first opening in a sequence
// writes the file; a later one gets whatever the last save recorded, not the initial text. Two
// open documents can share one path.
fake::FakeDocument& Runner::Open(fake::Host& host, const std::wstring& path) {
  auto file = m_files.find(path);
  if (file == m_files.end()) {
    const std::string content = "drawing " + Utf8(path) + " as first saved";
    fake::WriteBytes(path, content);
    file = m_files.emplace(path, content).first;
  }
  fake::FakeDocument& document = host.NewDocument(path, file->second);
  host.Activate(document);
  return document;
}

// Stores raw bytes in the registration and works out what the plug-in should make of them. The
// type plays no part in the expectation: only the size decides whether the value counts as
// readable, with 520 bytes as the largest that does.
void Runner::SetRegistry(DWORD type, const std::string& data) {
  m_world.registration.SetRaw(type, data.data(), static_cast<DWORD>(data.size()));
  m_registryReadable = data.size() <= 520;
  // Only what the query returned, up to its first null.
  m_exe = m_registryReadable ? FirstNullText(data.substr(0, data.size() / 2 * 2)) : L"";
}

// Installs the hooks, builds two hosts, attaches the plug-in, plays the steps, ends the session
// and checks what is left. The hooks come before the attach, so that allocations and calls are
// watched from the start, and are taken down again before g_runner is cleared.
Violation Runner::Run() {
  g_runner = this;
  Allocations::Get().Reset();
  ProcessStarts::Get().Reset();
  ProcessStarts::Get().Pretend();
  ProcessStarts::Get().ForgetHandles();
  ProcessStarts::Get().onStart = [](const wchar_t* line) { g_runner->OnStart(line); };
  RegistryKeys::Get().Forget();
  testing_support::ForgetBrokenRules();
  // The previous listener is kept and put back at the end, so a caller with a listener of its own
  // has it again after the run.
  const testing_support::BrokenRuleListener previousListener = testing_support::ListenForBrokenRules(
      [](const std::wstring& what) { g_runner->Break("COM rules", Utf8(what)); });
  MessageBoxes::Get().Reset();
  MessageBoxes::Get().Respond([this](const Box& box) { return OnBox(box); });
  // Drops error information that earlier code left on this thread, so that this sequence starts
  // without any.
  SetErrorInfo(0, nullptr);

  m_hostA.reset(new fake::Host);
  m_hostB.reset(new fake::Host);
  for (fake::Host* host : {m_hostA.get(), m_hostB.get()}) {
    host->AddBar(L"Standard", {L"New", L"Open"});
    host->AddBar(L"Property Bar", {L"Width"});
    host->AddBar(L"Status Bar", {L"Zoom"});
    host->AddBar(L"Toolbox", {L"Pick"});
    host->onCall = [this, host](const std::wstring& call) { OnCall(*host, call); };
    host->onSave = [this](fake::FakeDocument& document, bool inPlace, const std::wstring& target) {
      OnSave(document, inPlace, target);
    };
  }
  // The first host starts with one saved drawing in front; the second has none until a step opens
  // one.
  Open(*m_hostA, m_world.docs + L"\\" + kFiles[0]);
  // m_temp and the environment variable must change together, because OnSave derives the expected
  // copy path from m_temp.
  m_temp = m_world.temp;
  m_tempSet = true;
  SetEnvironmentVariableW(L"TEMP", m_temp.c_str());
  const std::wstring exe = m_world.docs + L"\\Dropwell.exe";
  SetRegistry(REG_SZ, Bytes(exe + L'\0'));

  Trace("sequence " + std::to_string(m_sequence.seed) + ": AttachPlugin" +
        (m_sequence.attachFails ? " (its allocation fails)" : ""));
  // Fails the first allocation after the Reset above. The setting is taken back straight after the
  // attach, so it covers that call alone.
  if (m_sequence.attachFails) Allocations::Get().FailAt(1);
  // A marker that is neither null nor an object: if the out-parameter is left untouched, it can be
  // told from one set to null.
  VGCore::IVGAppPlugin* plugin = reinterpret_cast<VGCore::IVGAppPlugin*>(0xdeadbeef);
  const DWORD result = m_world.attach(&plugin);
  Allocations::Get().FailAt(0);
  ++m_steps;
  Expect(result == 256, "AttachPlugin answers 256", "it answered " + std::to_string(result));
  if (m_sequence.attachFails) {
    Expect(plugin == nullptr, "AttachPlugin hands out null when it cannot allocate", "it handed out a pointer");
    plugin = nullptr;
  } else {
    Expect(plugin && plugin != reinterpret_cast<VGCore::IVGAppPlugin*>(0xdeadbeef), "AttachPlugin hands out an object",
           "none came");
  }
  // A marker that came back unchanged becomes null, so no step calls through it. The attach itself
  // hands the host one reference, which the next line counts.
  m_plugin = plugin == reinterpret_cast<VGCore::IVGAppPlugin*>(0xdeadbeef) ? nullptr : plugin;
  m_hostRefs = m_plugin ? 1 : 0;

  if (m_plugin) {
    for (const Step& step : m_sequence.steps) {
      // Stops at the first violation, since later checks would report its consequences.
      if (!m_violation.empty() || m_quit) break;
      m_current = &step;
      ++m_steps;
      // The step's position comes from its address in the vector, counted from 1 as in Listing.
      Trace("step " + std::to_string(&step - m_sequence.steps.data() + 1) + ": " + Describe(step));
      testing_support::Crash crash;
      if (!testing_support::CrashGuard::Run(&RunStep, this, &crash)) {
        m_crashed = true;
        // The frames lived on the stack of the call that crashed, so the pointers to them are
        // dead. They go before Break, which traces and reads the size of the list.
        m_frames.clear();
        Break("the process stays alive", Utf8(crash.Describe()) + " in: " + Describe(step));
        break;
      }
      // Done after top-level steps only. In the middle of a call the plug-in may rightly hold
      // references and texts, so a nested step is not checked for balance.
      CheckSettled(&step);
    }
    if (!m_crashed && m_violation.empty()) {
      testing_support::Crash crash;
      Trace("end: " + std::string(m_quit ? "the host that quit lets go of its subscription"
                                         : "Deactivate, DetachApplication, the host's last Release"));
      m_steps += m_quit ? 1 : 3;
      if (!testing_support::CrashGuard::Run(&RunEnd, this, &crash)) {
        m_crashed = true;
        m_frames.clear();
        Break("the process stays alive", Utf8(crash.Describe()) + " while the host ended its session");
      }
    }
  }
  if (!m_crashed) CheckEnd();

  // A plug-in that broke a rule may still point into the hosts: they stay.
  const bool clean = m_violation.empty();
  // The hooks capture this Runner, which is about to go, while the hosts are deliberately leaked.
  // The hooks must be cleared first, or a later call on a leaked host would reach a destroyed
  // Runner.
  if (!clean) {
    m_hostA->onCall = nullptr;
    m_hostB->onCall = nullptr;
    m_hostA->onSave = nullptr;
    m_hostB->onSave = nullptr;
    m_hostA.release();
    m_hostB.release();
  }
  Allocations::Get().FailAt(0);
  Allocations::Get().Reset();  // checks the held-back blocks once more
  MessageBoxes::Get().Reset();
  ProcessStarts::Get().onStart = nullptr;
  ProcessStarts::Get().ForgetHandles();
  testing_support::ListenForBrokenRules(previousListener);
  SetErrorInfo(0, nullptr);
  // Cleared last, after the start hook and the listener that dereference it have been removed.
  g_runner = nullptr;
  return m_violation;
}

void Runner::RunStep(void* context) {
  Runner& runner = *static_cast<Runner*>(context);
  runner.Execute(*runner.m_current);
}

void Runner::RunEnd(void* context) { static_cast<Runner*>(context)->End(); }

// Carries out one step, either at top level or from inside a box or host call of the plug-in. Only
// Activate, Deactivate, Invoke and Quit open a frame. The other entry points run without one, so a
// box or host call during, say, a top-level AttachApplication is reported as out of place.
void Runner::Execute(const Step& step) {
  // A host that has quit calls nothing more.
  if (m_quit) return;
  // Taken before a frame is opened for this step, so it says whether the plug-in was already
  // running.
  const bool topLevel = m_frames.empty();
  if (!topLevel) Trace("the host, meanwhile: " + Describe(step));
  HRESULT hr = S_OK;
  switch (step.kind) {
    case Kind::kAttach: {
      VGCore::IHostApplication* app = step.p[0] == 0 ? m_hostA->app() : step.p[0] == 1 ? m_hostB->app() : nullptr;
      hr = m_plugin->AttachApplication(app);
      ExpectS_OK(hr, "AttachApplication");
      // Recorded after the plug-in has taken the application. When this step runs inside an open
      // box, the change is what makes OnBox mark the outer frame as appTaken.
      Attach(app);
      break;
    }
    case Kind::kDetach:
      ExpectS_OK(m_plugin->DetachApplication(), "DetachApplication");
      Attach(nullptr);
      break;
    case Kind::kActivate:
    case Kind::kDeactivate: {
      Frame frame;
      frame.step = &step;
      Entered entered(*this, frame);
      if (step.kind == Kind::kActivate) {
        ExpectS_OK(m_plugin->Activate(), "Activate");
      } else {
        ExpectS_OK(m_plugin->Deactivate(), "Deactivate");
      }
      break;
    }
    case Kind::kInvoke:
      Invoke(step);
      break;
    case Kind::kAddRef: {
      const ULONG count = m_plugin->AddRef();
      ++m_hostRefs;
      // The host's count was raised just before, so both sides include the new reference.
      Expect(count == static_cast<ULONG>(m_hostRefs + Sinks()), "AddRef answers the new count",
             std::to_string(count) + " where the host counts " + std::to_string(m_hostRefs + Sinks()));
      break;
    }
    case Kind::kRelease: {
      // The host keeps its last reference until it quits.
      if (m_hostRefs < 2) {
        Trace("(skipped: the host holds only its last reference)");
        break;
      }
      const ULONG count = m_plugin->Release();
      --m_hostRefs;
      Expect(count == static_cast<ULONG>(m_hostRefs + Sinks()), "Release answers the new count",
             std::to_string(count) + " where the host counts " + std::to_string(m_hostRefs + Sinks()));
      break;
    }
    case Kind::kQuery: {
      static const IID kNearMiss = {0xB0580005, 0x9AA4, 0x44FD, {0x95, 0x47, 0x4F, 0x91, 0xEB, 0x75, 0x7A, 0xC5}};
      IID random;
      // Takes the first 16 bytes of the parameters as an interface id. This entry is chosen when
      // p[0] is 6, so Data1 is then 6 and the later parameters supply the rest.
      memcpy(&random, step.p, sizeof(random));
      const IID* iids[] = {&IID_IUnknown, &IID_IDispatch, &VGCore::IID_IVGAppPlugin, &VGCore::IID_IHostApplication,
                           &IID_ISupportErrorInfo, &kNearMiss, &random, &IID_IUnknown, &IID_NULL};
      // p[0] must lie within the table, 0 to 8. Entry 7 is IUnknown again, asked with a null
      // out-pointer.
      const IID& iid = *iids[step.p[0]];
      void* out = reinterpret_cast<void*>(0xdeadbeef);
      hr = m_plugin->QueryInterface(iid, step.p[0] == 7 ? nullptr : &out);
      const bool ours = IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
                        IsEqualIID(iid, VGCore::IID_IVGAppPlugin);
      if (step.p[0] == 7) {
        Expect(hr == E_POINTER, "QueryInterface answers as COM says", "a null out-pointer got " + Status(hr));
      } else if (ours) {
        // The three interfaces must come back as the very pointer the host already has; another
        // address would break object identity.
        Expect(hr == S_OK && out == static_cast<void*>(m_plugin), "QueryInterface answers as COM says",
               "one of its own interfaces got " + Status(hr));
        // A successful query hands out a reference, which the host must give back like the others.
        if (hr == S_OK) ++m_hostRefs;
      } else {
        Expect(hr == E_NOINTERFACE && out == nullptr, "QueryInterface answers as COM says",
               "a foreign interface got " + Status(hr));
      }
      break;
    }
    // These methods must refuse and leave their out-parameters alone, so each starts with a marker
    // that is compared afterwards.
    case Kind::kTypeInfo: {
      if (step.p[0] == 0) {
        UINT count = 0x5A5A;
        hr = m_plugin->GetTypeInfoCount(&count);
        Expect(hr == E_NOTIMPL && count == 0x5A5A, "no type information", "GetTypeInfoCount " + Status(hr));
      } else if (step.p[0] == 1) {
        ITypeInfo* info = reinterpret_cast<ITypeInfo*>(0xdeadbeef);
        hr = m_plugin->GetTypeInfo(0, 0, &info);
        Expect(hr == E_NOTIMPL && info == reinterpret_cast<ITypeInfo*>(0xdeadbeef), "no type information",
               "GetTypeInfo " + Status(hr));
      } else {
        wchar_t name[] = L"Send";
        LPOLESTR names[] = {name};
        DISPID id = 0x5A5A;
        hr = m_plugin->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
        Expect(hr == E_NOTIMPL && id == 0x5A5A, "no type information", "GetIDsOfNames " + Status(hr));
      }
      break;
    }
    case Kind::kQuit:
      Quit();
      break;
    case Kind::kTemp:
    case Kind::kRegistry:
    case Kind::kErrorSupport:
    case Kind::kFailHostCall:
    case Kind::kFailAllocation:
    case Kind::kDuringCall:
      Environment(step);
      break;
    default:
      HostChange(step);
      break;
  }
  // A fault is meant for the next call that can meet it.
  if (topLevel && m_faultArmed &&
      (step.kind == Kind::kActivate || step.kind == Kind::kDeactivate || step.kind == Kind::kInvoke)) {
    // Done at top level only: a call nested in a box leaves the fault armed for the rest of the
    // outer call. A waiting kDuringCall trigger is not touched.
    m_hostA->ClearFailures();
    m_hostB->ClearFailures();
    Allocations::Get().FailAt(0);
    m_faultArmed = false;
  }
}

// Builds the arguments the step describes, works out from the event id and their shape what the
// plug-in may or must do, makes the call and then compares everything with its state before. COM
// passes arguments in reverse order, so args[0] is the last parameter of the event.
void Runner::Invoke(const Step& step) {
  const size_t count = step.args.size();
  std::vector<VARIANT> args(count);
  std::vector<VARIANT> before(count);
  // Sized once and not resized afterwards, because variants hold pointers to the elements of this
  // vector and of answers.
  std::vector<BSTR> refTexts(count, nullptr);
  // The marker is neither VARIANT_TRUE nor VARIANT_FALSE, so a written answer of either kind
  // shows.
  std::vector<VARIANT_BOOL> answers(count, static_cast<VARIANT_BOOL>(0x1234));
  for (size_t i = 0; i < count; ++i) {
    const Arg& arg = step.args[i];
    VARIANT& v = args[i];
    VariantInit(&v);
    switch (arg.type) {
      case Arg::kBstr:
        V_VT(&v) = VT_BSTR;
        // Allocated by byte length, so a text can contain nulls or end in half a character, just
        // as the step gives it.
        V_BSTR(&v) = SysAllocStringByteLen(arg.bytes.data(), static_cast<UINT>(arg.bytes.size()));
        break;
      // The vector zeroed the variant when it was created, so setting the type alone gives a text
      // with a null pointer.
      case Arg::kNullBstr: V_VT(&v) = VT_BSTR; break;
      case Arg::kBstrRef:
        refTexts[i] = SysAllocStringByteLen(arg.bytes.data(), static_cast<UINT>(arg.bytes.size()));
        V_VT(&v) = VT_BYREF | VT_BSTR;
        V_BSTRREF(&v) = &refTexts[i];
        break;
      case Arg::kBoolRef:
        V_VT(&v) = VT_BYREF | VT_BOOL;
        V_BOOLREF(&v) = &answers[i];
        break;
      case Arg::kNullBoolRef: V_VT(&v) = VT_BYREF | VT_BOOL; break;
      case Arg::kI4: V_VT(&v) = VT_I4; V_I4(&v) = 0x0BADF00D; break;
      case Arg::kEmpty: break;
      case Arg::kBool: V_VT(&v) = VT_BOOL; V_BOOL(&v) = VARIANT_FALSE; break;
    }
    // A bitwise copy, with the same text pointer as the argument. It serves to detect changes and,
    // later, to free the text.
    before[i] = v;
  }
  // The named-argument fields are never read: a pointer that faults if they are.
  DISPPARAMS params = {count ? args.data() : nullptr,
                       step.p[0] ? reinterpret_cast<DISPID*>(static_cast<uintptr_t>(0x10)) : nullptr,
                       static_cast<UINT>(count), static_cast<UINT>(step.p[0])};
  // The three output arguments are filled with recognisable values, since the plug-in is expected
  // to leave them as they are.
  VARIANT result;
  VariantInit(&result);
  V_VT(&result) = VT_I4;
  V_I4(&result) = 0x5EED;
  const VARIANT resultBefore = result;
  EXCEPINFO exception;
  memset(&exception, 0xAB, sizeof(exception));
  EXCEPINFO exceptionBefore = exception;
  UINT argError = 0xDEAD;

  // Says whether argument i names our command, by value when exact is true and by reference
  // otherwise. The text counts up to its first null, so the command followed by a null and more
  // text still matches. An index past the end gives false.
  const auto names = [&](size_t i, bool exact) {
    return i < count && step.args[i].type == (exact ? Arg::kBstr : Arg::kBstrRef) &&
           FirstNullText(step.args[i].bytes) == kCommand;
  };
  const bool shaped = !step.nullParams;
  Frame frame;
  frame.step = &step;
  // A click on our command needs exactly one argument. By value it must lead to some action. By
  // reference it may: send is then true and mustAct false, so both acting and ignoring it pass.
  if (step.id == 20 && shaped && count == 1) {
    frame.mustAct = names(0, true);
    // A string by reference may be read as one or refused; either is the plug-in's choice.
    frame.send = frame.mustAct || names(0, false);
  }
  // Everything else must neither call the host nor show a box, and that includes the state query
  // for our own command.
  frame.quiet = !frame.send;
  // The command stands in argument 2 and the place for the answer in argument 1. With a by-value
  // command the answer is required; with one by reference it may be left unwritten, but if written
  // it must be VARIANT_TRUE.
  const bool answers21 = step.id == 21 && shaped && count == 3 && names(2, true) && step.args[1].type == Arg::kBoolRef;
  const bool mayAnswer21 = step.id == 21 && shaped && count == 3 && names(2, false) && step.args[1].type == Arg::kBoolRef;

  HRESULT hr;
  {
    // The frame is closed as soon as the call returns, while its counters stay readable for the
    // check at the end.
    Entered entered(*this, frame);
    IID riid = IID_NULL;
    hr = m_plugin->Invoke(step.id, riid, 0x0409, DISPATCH_METHOD, step.nullParams ? nullptr : &params, &result,
                          &exception, &argError);
  }
  ExpectS_OK(hr, "Invoke");
  Expect(memcmp(&result, &resultBefore, sizeof(result)) == 0 && memcmp(&exception, &exceptionBefore, sizeof(exception)) == 0 &&
             argError == 0xDEAD,
         "Invoke leaves pVarResult, pExcepInfo and puArgErr alone", DescribeArgs(step));
  for (size_t i = 0; i < count; ++i) {
    Expect(memcmp(&args[i], &before[i], sizeof(VARIANT)) == 0, "Invoke leaves the host's arguments alone",
           "argument " + std::to_string(i) + " changed");
    const bool written = answers[i] != static_cast<VARIANT_BOOL>(0x1234);
    if (i == 1 && answers21) {
      Expect(answers[i] == VARIANT_TRUE, "the state query for our command answers VARIANT_TRUE",
             "answered " + std::to_string(answers[i]));
    } else if (i == 1 && mayAnswer21) {
      Expect(!written || answers[i] == VARIANT_TRUE, "the state query for our command answers VARIANT_TRUE",
             "answered " + std::to_string(answers[i]));
    } else {
      Expect(!written, "only our own state query writes an answer", "argument " + std::to_string(i) + " written");
    }
    // Frees the text through the earlier copy, so that an argument changed by the plug-in cannot
    // redirect the free. SysFreeString accepts null.
    if (step.args[i].type == Arg::kBstr) SysFreeString(V_BSTR(&before[i]));
    if (refTexts[i]) SysFreeString(refTexts[i]);
  }
  if (frame.mustAct)
    Expect(frame.calls + frame.boxes > 0, "a click on our command sends", "nothing was called or shown");
}

// Changes the host's own state without calling the plug-in. Drawn numbers are reduced modulo the
// size of the list they index, and steps that need a drawing or a bar do nothing when there is
// none.
void Runner::HostChange(const Step& step) {
  fake::Host& host = HostOf(step);
  const int* p = step.p;
  const std::vector<fake::FakeDocument*>& open = host.openDocuments();
  fake::FakeDocument* active = host.Active();
  // Counts from the drawing in front, which is last in the list. With three open, 0 gives open[2],
  // 1 gives open[1], and 4 wraps round to open[1] again.
  const auto nth = [&](int n) -> fake::FakeDocument* {
    return open.empty() ? nullptr : open[open.size() - 1 - static_cast<size_t>(n) % open.size()];
  };
  const std::vector<fake::FakeBar*>& bars = host.barList();
  fake::FakeBar* bar = bars.empty() ? nullptr : bars[static_cast<size_t>(p[1]) % bars.size()];
  switch (step.kind) {
    case Kind::kOpenSaved: Open(host, m_world.docs + L"\\" + kFiles[p[1] % 4]); break;
    case Kind::kOpenNew: {
      fake::FakeDocument& document = host.OpenNew("a new drawing");
      document.title = L"Graphic" + std::to_wstring(p[2] % 9);
      if (p[1] % 2) document.Edit(" + first strokes");
      break;
    }
    case Kind::kClose:
      if (fake::FakeDocument* document = nth(p[1] % 3)) host.Close(*document);
      break;
    case Kind::kSwitch:
      if (fake::FakeDocument* document = nth(p[1] % 3)) host.Switch(*document);
      break;
    case Kind::kEdit:
      if (active) active->Edit(" + edit " + std::to_string(++m_edits));
      break;
    case Kind::kSetModified:
      if (active) active->modified = kModifiedValues[p[1] % 5];
      break;
    case Kind::kUserSave:
      if (active) {
        // A drawing without a path gets one of the four known files, possibly one that another
        // open drawing already uses.
        if (active->path.empty()) active->path = m_world.docs + L"\\" + kFiles[p[1] % 4];
        fake::WriteBytes(active->path, active->content);
        // The user's own save is legitimate, so the expected content moves along with the file;
        // CheckEnd would otherwise report it.
        m_files[active->path] = active->content;
        active->modified = VARIANT_FALSE;
      }
      break;
    case Kind::kAddBar: {
      fake::FakeBar& added = host.AddBar(kBarNames[p[1] % 6], {L"Fill", L"Outline"});
      // One bar in three arrives with a control that already carries our label, as if a button had
      // been left from before.
      if (p[2] % 3 == 0) host.AddControl(added).label = kCommand;
      break;
    }
    case Kind::kRemoveBar:
      if (bar) host.RemoveBar(*bar);
      break;
    case Kind::kRelabel:
      if (bar && !bar->controls.empty())
        bar->controls[static_cast<size_t>(p[3]) % bar->controls.size()]->label =
            Wide(Identifiers()[static_cast<size_t>(p[2]) % Identifiers().size()]);
      break;
    case Kind::kEmptyBar:
      // Only the pointers leave the list. The control objects are not deleted by this, so
      // references still out remain usable.
      if (bar) bar->controls.clear();
      break;
    case Kind::kRemoveButton:
      for (fake::FakeBar* each : bars) {
        auto& controls = each->controls;
        // Runs from the end, so an erase does not shift the controls still to be looked at. The
        // condition tests before it decrements, which also covers an empty bar.
        for (size_t i = controls.size(); i-- > 0;)
          if (controls[i]->label == kCommand) controls.erase(controls.begin() + static_cast<long>(i));
      }
      break;
    case Kind::kDuplicateButton:
      if (bar) host.AddControl(*bar).label = kCommand;
      break;
    case Kind::kInstallFolder: host.installFolder = kInstallFolders[p[1] % 4]; break;
    default: break;
  }
}

// Changes what later calls will meet: TEMP, the registration, error support, scripted faults and
// the waiting trigger. Each change of TEMP or the registration also updates the members the checks
// compare with.
void Runner::Environment(const Step& step) {
  const int* p = step.p;
  switch (step.kind) {
    case Kind::kTemp: {
      const std::wstring& scratch = m_world.temp;
      // Case 1 removes the variable and case 2 sets it to an empty text. m_temp is empty in both,
      // so only this flag decides whether null is passed below.
      m_tempSet = p[0] != 1;
      switch (p[0]) {
        case 0: m_temp = scratch; break;
        case 1: case 2: m_temp.clear(); break;
        // OnSave joins folder and name with a backslash of its own, so here the expected copy path
        // has two in a row.
        case 3: m_temp = scratch + L"\\"; break;
        case 4: m_temp = m_world.docs; break;
        case 5: m_temp = scratch + L"\\" + std::wstring(300, L'x'); break;
        case 6: m_temp = L"C:\\no such folder"; break;
        default: m_temp = scratch + L"\\" + kWideFolder; break;
      }
      SetEnvironmentVariableW(L"TEMP", m_tempSet ? m_temp.c_str() : nullptr);
      break;
    }
    case Kind::kRegistry: {
      // Resets the process hooks before choosing between refusing starts and pretending they
      // worked, so the earlier choice does not linger.
      ProcessStarts::Get().Reset();
      if (p[1]) ProcessStarts::Get().RefuseAll(); else ProcessStarts::Get().Pretend();
      const std::wstring exe = m_world.docs + L"\\Dropwell.exe";
      switch (p[0]) {
        case 0: SetRegistry(REG_SZ, Bytes(exe + L'\0')); break;
        case 1: SetRegistry(REG_SZ, Bytes(m_world.docs + L"\\Dropwell Delivery\\Dropwell.exe" + L'\0')); break;
        case 2: SetRegistry(REG_EXPAND_SZ, Bytes(std::wstring(L"%ProgramFiles%\\Dropwell\\Dropwell.exe") + L'\0')); break;
        case 3:
          m_world.registration.RemoveValue();
          // SetRegistry is not involved here, so the flag is cleared by hand. Any process start is
          // then a violation, whatever m_exe still holds.
          m_registryReadable = false;
          break;
        case 4:
          m_world.registration.RemoveKey();
          m_registryReadable = false;
          break;
        case 5: SetRegistry(REG_BINARY, Bytes(exe)); break;
        // The length is given because the bytes contain nulls, at which a plain literal would be
        // cut off.
        case 6: SetRegistry(REG_DWORD, std::string("\x41\x00\x42\x00", 4)); break;
        // An odd number of bytes: the expectation leaves out the last one, since it is half a
        // character.
        case 7: SetRegistry(REG_SZ, Bytes(exe) + "Z"); break;
        // The longest terminated path that counts as readable: 3 + 256 characters and the null are
        // 260, or 520 bytes. The next case has one more character, 522 bytes, and counts as
        // unreadable.
        case 8: SetRegistry(REG_SZ, Bytes(L"C:\\" + std::wstring(256, L'd') + L'\0')); break;
        case 9: SetRegistry(REG_SZ, Bytes(L"C:\\" + std::wstring(257, L'd') + L'\0')); break;
        case 10: SetRegistry(REG_SZ, std::string()); break;
        case 11: SetRegistry(REG_SZ, Bytes(exe)); break;
        // 3 + 257 characters without a terminator are again 520 bytes: readable, with all 260
        // characters expected in the command line.
        default: SetRegistry(REG_SZ, Bytes(L"C:\\" + std::wstring(257, L'd'))); break;
      }
      break;
    }
    case Kind::kErrorSupport:
      HostOf(step).errorSupport = static_cast<fake::ErrorSupport>(p[1]);
      break;
    case Kind::kFailHostCall: {
      fake::Host& host = HostOf(step);
      fake::Script script;
      script.op = kOps[p[1]];
      // Scripts count from the start of the log, so the calls made so far are added: after 4 such
      // calls, a distance of 1 means the fifth.
      script.nth = host.CallCount(script.op) + p[2];
      script.onward = p[4] != 0;
      script.failure = static_cast<fake::Failure>(p[3]);
      script.hr = kRefusals[p[5]].hr;
      script.description = kRefusals[p[5]].description;
      host.Fail(script);
      m_faultArmed = true;
      break;
    }
    case Kind::kFailAllocation:
      Allocations::Get().FailAt(p[1], p[2] != 0);
      m_faultArmed = true;
      break;
    case Kind::kDuringCall:
      m_during.host = &HostOf(step);
      m_during.op = kOps[p[1]];
      m_during.nth = m_during.host->CallCount(m_during.op) + p[2];
      // Waits for its call, however many steps that takes.
      m_during.action = step.during.get();
      break;
    default: break;
  }
}

// The host shuts down while one of its calls into the plug-in is still running. It deactivates,
// detaches and gives back every reference it holds. This needs a call in progress: without one,
// the last Release could rightly answer 0, which is treated as a violation here.
void Runner::Quit() {
  // A frame needs a step to read replies from. This one has none, so boxes are answered with IDOK
  // and start no further action.
  static const Step kNoReplies;
  {
    Frame frame;
    frame.step = &kNoReplies;
    Entered entered(*this, frame);
    ExpectS_OK(m_plugin->Deactivate(), "Deactivate");
  }
  ExpectS_OK(m_plugin->DetachApplication(), "DetachApplication");
  // The outer frame still remembers the former application, so after the current box its send must
  // do nothing more.
  Attach(nullptr);
  while (m_hostRefs > 0) {
    const ULONG count = m_plugin->Release();
    --m_hostRefs;
    // The running call keeps the object alive until it returns.
    Expect(count > 0, "the object outlives its own calls", "Release answered 0 inside a running call");
  }
  // Even with no host reference left, the object must last until the outer call returns.
  // CheckSettled then expects it to be gone, unless a subscription remains.
  Expect(!Allocations::Get().IsFreed(m_plugin), "the object outlives its own calls",
         "destroyed under the running call");
  m_quit = true;
}

// Ends the session in the order a host would: deactivate, detach, release, then drop
// subscriptions. After a quit only the subscriptions are left to drop. In both cases the object
// must be destroyed at the end.
void Runner::End() {
  static const Step kNoReplies;
  if (!m_quit) {
    {
      Frame frame;
      frame.step = &kNoReplies;
      Entered entered(*this, frame);
      ExpectS_OK(m_plugin->Deactivate(), "Deactivate");
    }
  }
  // The host may have quit from inside that Deactivate.
  if (!m_quit) {
    // Checked before the detach, while the attached application should still be held by exactly
    // one reference. The null step leaves out the extra rule.
    CheckSettled(nullptr);
    ExpectS_OK(m_plugin->DetachApplication(), "DetachApplication");
    Attach(nullptr);
    while (m_hostRefs > 0) {
      // Asked before each Release, so that an object destroyed too early is reported before it is
      // called.
      Expect(!Allocations::Get().IsFreed(m_plugin), "the object is destroyed once, by the last Release",
             "destroyed before it");
      const ULONG count = m_plugin->Release();
      --m_hostRefs;
      Expect(count == static_cast<ULONG>(m_hostRefs + Sinks()), "Release answers the new count",
             std::to_string(count) + " where the host counts " + std::to_string(m_hostRefs + Sinks()));
    }
  }
  // The host going away ends a subscription that Deactivate could not.
  for (fake::Host* host : {m_hostA.get(), m_hostB.get()}) {
    if (!host->sink) continue;
    Expect(host->sink == static_cast<IDispatch*>(m_plugin), "the plug-in subscribes itself", "another sink");
    Expect(!Allocations::Get().IsFreed(m_plugin), "the object is destroyed once, by the last Release",
           "destroyed before it");
    IDispatch* sink = host->sink;
    // Cleared before the Release, so that Sinks() gives the count expected afterwards: 1 if the
    // other host is still subscribed, otherwise 0.
    host->sink = nullptr;
    const ULONG count = sink->Release();
    Expect(count == static_cast<ULONG>(Sinks()), "Release answers the new count", std::to_string(count));
  }
  Expect(Allocations::Get().IsFreed(m_plugin), "the object is destroyed once, by the last Release",
         "it outlived the host's last reference");
}

// The rules that hold whenever no plug-in call is running: references, texts, registry keys,
// process handles and error information are in balance. The first violation ends the checking,
// because what follows from it would only blur the report.
void Runner::CheckSettled(const Step* step) {
  if (!m_violation.empty()) return;
  for (fake::Host* host : {m_hostA.get(), m_hostB.get()}) {
    const char* name = host == m_hostA.get() ? "the application" : "another application";
    Expect(host->unreferenced.empty(), "no call without a reference",
           host->unreferenced.empty() ? "" : Utf8(host->unreferenced.front()));
    Expect(host->unexpected.empty(), "only the documented slots are called",
           host->unexpected.empty() ? "" : Utf8(host->unexpected.front()));
    // Between calls the plug-in may hold one reference, on the attached application, and none on
    // documents, bars or controls. A host that is not attached must have got everything back.
    const long expected = m_attached == host->app() ? 1 : 0;
    Expect(host->OutstandingRefs() == expected, "references balanced",
           std::string(name) + "'s objects hold " + std::to_string(host->OutstandingRefs()) +
               " references from the plug-in where " + std::to_string(expected) + " is right");
    Expect(!host->sink || host->sink == static_cast<IDispatch*>(m_plugin), "the plug-in subscribes itself",
           "another sink");
  }
  Allocations& allocations = Allocations::Get();
  Expect(allocations.liveBstrs().empty(), "texts balanced",
         std::to_string(allocations.liveBstrs().size()) + " text(s) still held after the call returned");
  Expect(allocations.strayFrees() == 0, "texts balanced", "a text freed that the plug-in did not own");
  Expect(RegistryKeys::Get().open().empty() && RegistryKeys::Get().strayCloses() == 0, "registry keys balanced",
         std::to_string(RegistryKeys::Get().open().size()) + " key(s) left open");
  Expect(ProcessStarts::Get().openHandles().empty() && ProcessStarts::Get().doubleCloses() == 0,
         "process handles balanced",
         std::to_string(ProcessStarts::Get().openHandles().size()) + " handle(s) left open");
  // Takes away the thread's own reference first. An error object still alive after that is held by
  // someone else.
  SetErrorInfo(0, nullptr);
  Expect(m_hostA->liveErrorInfos + m_hostB->liveErrorInfos == 0, "error information balanced",
         "an IErrorInfo was kept");
  // After a quit, the object must be gone exactly when no host still holds it as a subscriber.
  if (m_quit)
    Expect(allocations.IsFreed(m_plugin) == (Sinks() == 0), "the object is destroyed once, by the last Release",
           Sinks() ? "destroyed while subscribed" : "it outlived the host's quit");
  if (step && m_options.extraRule) {
    const std::string complaint = m_options.extraRule(Describe(*step), m_hostRefs);
    if (!complaint.empty()) Break("extra rule", complaint);
  }
}

// Compares the files on disk with what the permitted saves should have left, so a write that
// bypassed the document's save hook shows up here.
void Runner::CheckEnd() {
  CheckSettled(nullptr);
  for (const auto& file : m_files) {
    std::string onDisk;
    fake::ReadBytes(file.first, &onDisk);
    Expect(onDisk == file.second, "a drawing's own file changes only by a save the user agreed to",
           Utf8(file.first) + " holds something else");
  }
}

// --------------------------------------------------------------- reports

void Runner::CheckBox(const Box& box) {
  struct Known {
    const wchar_t* caption;
    const wchar_t* text;
    UINT flags;
  };
  // Caption, text and flags must come from the same row; a known text under another caption is
  // reported.
  static const Known kKnown[] = {
      {L"CorelDRAW", kQuestion, MB_OKCANCEL | MB_ICONQUESTION},
      {L"Error", L"The new document is not saved, please save it first.", MB_ICONERROR},
      {L"Error", L"Fail to save the file.", MB_ICONERROR},
      {L"Dropwell", L"Unable to find temp environment variables. Closing the Dropwell application.", 0},
      {L"Error", L"Dropwell SDK is not existent, please reinstall it first.", MB_ICONERROR},
  };
  Expect(!box.owned, "boxes have no owner window", Utf8(box.text));
  if (box.ansi) {
    // An empty text is accepted. Otherwise it must equal a description either host has given,
    // converted as Ansi does. Both hosts are searched because the application can change in the
    // middle of a call.
    bool known = box.ansiText.empty();
    for (fake::Host* host : {m_hostA.get(), m_hostB.get()})
      for (const std::wstring& description : host->refusals) known = known || Ansi(description) == box.ansiText;
    Expect(box.caption == L"Error" && box.flags == (MB_OK | MB_ICONERROR) && known,
           "a host error shows its description or nothing", "box " + Show(box.text));
    return;
  }
  bool known = false;
  for (const Known& k : kKnown) known = known || (box.caption == k.caption && box.text == k.text && box.flags == k.flags);
  Expect(known, "only the plug-in's own messages", "box " + Show(box.caption) + ": " + Show(box.text));
}

// Answers a box in the user's place. The box is judged first, then the reply's action runs as if
// the host did something while the box was open, and only then is the answer returned.
int Runner::OnBox(const Box& box) {
  CheckBox(box);
  // Stays valid while the action runs: frames live on the stack, so nested ones can grow the list
  // without moving this one.
  Frame* frame = m_frames.empty() ? nullptr : m_frames.back();
  if (!frame) {
    Break("boxes only inside the host's calls", Show(box.text));
    return IDOK;
  }
  ++frame->boxes;
  Expect(!frame->quiet, "only our own command acts", "box " + Show(box.text) + " for " + Describe(*frame->step));
  Expect(!frame->appTaken, "nothing more once the host took its application back", "box " + Show(box.text));
  int answer = IDOK;
  const Step* action = nullptr;
  if (frame->nextReply < frame->step->replies.size()) {
    const Reply& reply = frame->step->replies[frame->nextReply++];
    answer = reply.answer;
    action = reply.action.get();
  }
  Trace("box " + Show(box.caption) + ": " + Show(box.text, 48));
  ++m_boxes;
  if (action) {
    ++m_actions;
    Execute(*action);
  }
  // A box is where an operation asks whether to go on: once one returns with
  // the application it began with no longer attached, it stops. Taken back
  // inside one of the host's own calls, the application stays in the
  // operation's hands until its next box; taken back and given again before
  // the box returns, it is the plug-in's again.
  if (m_attached != frame->app) frame->appTaken = true;
  Trace("  answered " + std::to_string(answer));
  // Once given, consent lasts for the rest of the send. Any answer other than IDCANCEL counts.
  if (box.text == kQuestion) frame->agreed = frame->agreed || answer != IDCANCEL;
  return answer;
}

// Sees each host call as it is logged, checks that it is allowed at this point, and may run the
// waiting step inside it.
void Runner::OnCall(fake::Host& host, const std::wstring& call) {
  Trace("host: " + Show(call, 60));
  Frame* frame = m_frames.empty() ? nullptr : m_frames.back();
  if (!frame) {
    Break("host calls only inside Activate, Deactivate and Invoke", Show(call));
    return;
  }
  ++frame->calls;
  Expect(!frame->quiet, "only our own command acts", Show(call) + " for " + Describe(*frame->step));
  Expect(!frame->appTaken, "nothing more once the host took its application back", Show(call));
  if (call.compare(0, 9, L"AddButton") == 0)
    Expect(++frame->buttons <= 1, "one button at most per activation", "a second AddButton");
  // The logged call without its arguments: "BarByName(Standard)" gives "BarByName". Without a
  // bracket the whole text is the name.
  const std::wstring op = call.substr(0, call.find(L'('));
  // Asked of the drawing in front, which the call is made on.
  if (op == L"LeafName" && host.Active())
    frame->leaf = host.Active()->path.empty() ? host.Active()->title : fake::LeafOf(host.Active()->path);
  // Comes after the leaf name has been noted, so a step that switches drawings inside LeafName
  // does not alter the name this send is held to.
  if (m_during.action && &host == m_during.host && (m_during.op.empty() || op == m_during.op) &&
      host.CallCount(m_during.op) == m_during.nth) {
    const Step* action = m_during.action;
    // Emptied before the step runs, because that step can call the plug-in and so come back here;
    // the same trigger must not fire twice.
    m_during = Trigger();
    ++m_actions;
    Trace("inside " + Show(call, 40) + ":");
    Execute(*action);
  }
}

// Told of a save before the file is written. It checks that the save was allowed and went to the
// right place, and then updates the expected content.
void Runner::OnSave(fake::FakeDocument& document, bool inPlace, const std::wstring& target) {
  Frame* frame = m_frames.empty() ? nullptr : m_frames.back();
  ++(inPlace ? m_saves : m_copies);
  if (inPlace) {
    // The answer saves whatever drawing is active by then: every step of a send
    // acts on the drawing active at that moment, whichever the question was about.
    Expect(frame && frame->send && frame->agreed, "a drawing's own file changes only by a save the user agreed to",
           "SaveInPlace of " + Show(target) + " without an answer to the question");
  } else {
    // The name is the one the send read. The drawing written is whichever is
    // in front by then, as every step of a send acts on the drawing active at
    // that moment: one brought to the front from inside the host's LeafName
    // goes out under the name read just before.
    const std::wstring copy = m_temp + L"\\" + (frame ? frame->leaf : std::wstring());
    Expect(frame && frame->send, "a drawing's own file changes only by a save the user agreed to",
           "SaveUnderName outside a send");
    // The copy goes to TEMP under the drawing's file name, over whatever is
    // there: with TEMP set to the drawing's own folder, onto the drawing itself.
    Expect(target == copy, "the copy goes to TEMP under the drawing's name",
           "SaveUnderName(" + Show(target) + ") where the copy path is " + Show(copy));
    if (frame) frame->copy = target;
  }
  // Applies to copies as well: with TEMP set to the drawings' folder, a copy can land on a known
  // drawing, whose file should then hold the new content. Targets outside m_files are not tracked.
  const auto file = m_files.find(target);
  if (file != m_files.end()) file->second = document.content;
}

// Checks a process start against the send it comes from: at most one, for a readable registration,
// after a copy was written.
void Runner::OnStart(const wchar_t* commandLine) {
  const std::wstring line = commandLine ? commandLine : L"(null)";
  Trace("process start: " + Show(line, 200));
  ++m_starts;
  Frame* frame = m_frames.empty() ? nullptr : m_frames.back();
  if (!frame || !frame->send) {
    Break("processes start only from a send", Show(line));
    return;
  }
  Expect(++frame->starts <= 1, "at most one process per send", Show(line));
  Expect(m_registryReadable, "a process only for a registered program", Show(line));
  Expect(!frame->copy.empty(), "a process only on a copy written", Show(line));
  const std::wstring expected = L"\"" + m_exe + L"\" -k " + kAppKey + L" -v 1.2.2 -a CorelDRAW-1.2.2 -f \"" +
                                frame->copy + L"\" -s 5 ";
  // The whole line is compared, including the space at its end.
  Expect(line == expected, "the registered program on the quoted copy",
         Show(line, 400) + " where " + Show(expected, 400) + " is right");
}

// --------------------------------------------------------------- driving

struct Outcome {
  Violation violation;
  long steps = 0;
};

// Plays a sequence once. Coverage is added only when a Result is passed, so replays made for
// shrinking or tracing do not swell the totals.
Outcome RunOnce(World& world, const Sequence& sequence, const Print* trace, const Options& options,
                Result* coverage = nullptr) {
  Runner runner(world, sequence, trace, options);
  Outcome outcome;
  outcome.violation = runner.Run();
  outcome.steps = runner.steps();
  if (coverage) runner.AddCoverage(*coverage);
  return outcome;
}

// Drops steps, then what the host does behind boxes and inside its calls,
// while the same rule still breaks.
Sequence Shrink(World& world, Sequence sequence, const std::string& rule, const Options& options) {
  // Limits the number of replays. When it is used up, candidates count as not failing, so the
  // loops run out and the shortest sequence found so far is returned.
  int budget = 4000;
  const auto fails = [&](const Sequence& candidate) {
    if (budget-- <= 0) return false;
    // Only the rule has to match, not the detail, which can change as steps go. A candidate that
    // breaks a different rule is rejected.
    return RunOnce(world, candidate, nullptr, options).violation.rule == rule;
  };
  // Tries large pieces first: 10 steps are cut in pieces of 5, then 2, then 1. With a single step
  // the first size is 0 and the loop is skipped, so that step stays.
  for (size_t chunk = sequence.steps.size() / 2; chunk >= 1; chunk /= 2) {
    bool progress = true;
    // Repeats a size until a full pass removes nothing, since one removal can make another
    // possible.
    while (progress) {
      progress = false;
      for (size_t start = 0; start < sequence.steps.size();) {
        Sequence candidate = sequence;
        const size_t end = std::min(start + chunk, candidate.steps.size());
        candidate.steps.erase(candidate.steps.begin() + static_cast<long>(start),
                              candidate.steps.begin() + static_cast<long>(end));
        if (fails(candidate)) {
          // The start stays put after a removal, because the following steps have moved into its
          // place.
          sequence = candidate;
          progress = true;
        } else {
          start += chunk;
        }
      }
    }
    if (chunk == 1) break;
  }
  for (size_t i = 0; i < sequence.steps.size(); ++i) {
    if (sequence.steps[i].during) {
      Sequence candidate = sequence;
      candidate.steps[i].during.reset();
      if (fails(candidate)) sequence = candidate;
    }
    // From the last reply to the first, so that an erase leaves the indexes still to be tried
    // unchanged. If a reply cannot go, its action alone is tried next, which keeps later replies
    // matched to the same boxes.
    for (size_t r = sequence.steps[i].replies.size(); r-- > 0;) {
      Sequence candidate = sequence;
      candidate.steps[i].replies.erase(candidate.steps[i].replies.begin() + static_cast<long>(r));
      if (fails(candidate)) {
        sequence = candidate;
        continue;
      }
      if (!sequence.steps[i].replies[r].action) continue;
      candidate = sequence;
      candidate.steps[i].replies[r].action.reset();
      if (fails(candidate)) sequence = candidate;
    }
  }
  return sequence;
}

std::vector<std::string> Listing(const Sequence& sequence) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < sequence.steps.size(); ++i)
    lines.push_back(std::to_string(i + 1) + ". " + Describe(sequence.steps[i]));
  return lines;
}

double Seconds(const LARGE_INTEGER& start) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(now.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace

Result Run(const Options& options) {
  // The fallback flushes after each line, so that output already written survives if the process
  // dies.
  const Print print = options.print ? options.print : Print([](const std::string& line) {
    fputs((line + "\n").c_str(), stdout);
    fflush(stdout);
  });
  World world;
  Result result;
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  // Stops at the number of sequences or the time given, whichever comes first. With neither set,
  // exactly one sequence runs. The time is looked at between sequences, so one that has started is
  // finished, including its shrinking.
  for (long i = 0;; ++i) {
    if (options.sequences > 0 && i >= options.sequences) break;
    if (options.sequences <= 0 && options.seconds <= 0 && i >= 1) break;
    if (options.seconds > 0 && Seconds(start) >= options.seconds) break;
    // Consecutive seeds make each sequence repeatable by itself: from seed 100, the third one is
    // 102.
    const uint64_t seed = options.seed + static_cast<uint64_t>(i);
    const Sequence sequence = Generate(seed);
    const Outcome outcome = RunOnce(world, sequence, options.trace ? &print : nullptr, options, &result);
    ++result.sequences;
    result.steps += outcome.steps;
    if (outcome.violation.empty()) continue;
    ++result.violations;
    // Violations beyond the number of reports are counted but not shrunk, which saves many
    // replays.
    if (static_cast<int>(result.findings.size()) >= options.reports) continue;
    Finding finding;
    finding.seed = seed;
    finding.rule = outcome.violation.rule;
    finding.detail = outcome.violation.detail;
    finding.drawn = sequence.steps.size();
    const Sequence shrunk = Shrink(world, sequence, finding.rule, options);
    finding.shrunk = Listing(shrunk);
    print("fuzz: VIOLATION of \"" + finding.rule + "\" in sequence seed " + std::to_string(seed) + ": " +
          finding.detail);
    print("fuzz: shrunk from " + std::to_string(finding.drawn) + " to " + std::to_string(finding.shrunk.size()) +
          " step(s), between AttachPlugin and the host's end (replay: ./dev.sh fuzz --seed " +
          std::to_string(seed) + "):");
    for (const std::string& line : finding.shrunk) print("  " + line);
    // Shrinking ran without a trace, so the result is played once more with one, and the rule it
    // breaks is printed.
    if (options.trace) {
      print("fuzz: the shrunk sequence, step by step:");
      const Violation again = RunOnce(world, shrunk, &print, options).violation;
      print("fuzz: it breaks \"" + again.rule + "\": " + again.detail);
    }
    result.findings.push_back(finding);
  }
  result.seconds = Seconds(start);
  return result;
}

std::string Coverage(const Result& result) {
  char line[240];
  snprintf(line, sizeof(line),
           "reached: %ld boxes, %ld host actions behind boxes or inside host calls, %ld host quits in mid-call, "
           "%ld saves in place, "
           "%ld copies, %ld process starts",
           result.boxes, result.hostActions, result.quits, result.saves, result.copies, result.starts);
  return line;
}

std::string Summary(const Result& result) {
  char line[200];
  // A measured time of 0 gives a rate of 0 instead of a division by zero.
  snprintf(line, sizeof(line), "fuzz: %ld sequences, %ld steps, %ld violations, %.0f steps/s", result.sequences,
           result.steps, result.violations, result.seconds > 0 ? result.steps / result.seconds : 0.0);
  return line;
}

}  // namespace fuzz
