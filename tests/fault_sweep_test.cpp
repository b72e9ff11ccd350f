// Every host call and every allocation of the plug-in fails in turn. Nothing
// may escape into the host, nothing may leak, no drawing may be lost.

#include <stdio.h>

#include <functional>

#include "testing/allocations.h"
#include "testing/delivery_app.h"
#include "testing/scoped_environment.h"
#include "tests/plugin_fixture.h"

namespace {

using testing_support::Allocations;
using testing_support::MessageBoxes;

// Runs each scenario once undisturbed to count its host calls and allocations, then again for each
// position with a fault placed there. Run builds a fresh host and plug-in object, arms the fault
// just before the one operation under test, and disarms allocation faults before checking. The
// same checks follow every run: result, error boxes, files, open documents, buttons, references
// and strings. The two tests differ only in the kind of fault they walk through, and take their
// loop limits from the Outcome of the clean run.
constexpr wchar_t kCommand[] = L"Send by Dropwell";
constexpr wchar_t kRefused[] = L"The host refused.";
const std::string kSaved = "as saved";
const std::string kEdit = " + edited";

enum class Op { kActivate, kDeactivate, kStateQuery, kSend };
// kChanged is a saved drawing with an edit on top, so disk and memory differ; kNew has no file of
// its own yet.
enum class Doc { kNone, kSaved, kChanged, kNew };

// The table below fills these by position, so a field inserted in the middle silently shifts the
// values of the rows; append new ones at the end.
struct Scenario {
  const char* name;
  Op op;
  bool buttonPresent = false;
  Doc doc = Doc::kNone;
  int answer = IDOK;
  bool tempMissing = false;
  bool unregistered = false;
  bool longTemp = false;  // longer than the first read's buffer: read again into one of its own
};

const Scenario kScenarios[] = {
    {"activate, button absent", Op::kActivate},
    {"activate, button present", Op::kActivate, true},
    {"deactivate", Op::kDeactivate},
    {"state query", Op::kStateQuery},
    {"send unchanged", Op::kSend, false, Doc::kSaved},
    {"send changed, OK", Op::kSend, false, Doc::kChanged, IDOK},
    {"send changed, Cancel", Op::kSend, false, Doc::kChanged, IDCANCEL},
    {"send never saved", Op::kSend, false, Doc::kNew},
    {"send without TEMP", Op::kSend, false, Doc::kSaved, IDOK, true},
    {"send, launcher failing", Op::kSend, false, Doc::kSaved, IDOK, false, true},
    {"send with a long TEMP", Op::kSend, false, Doc::kSaved, IDOK, false, false, true},
};

// How one run is disturbed.
struct Fault {
  // Which fields count depends on the kind: failure is read for host calls only, onward for
  // allocations only. Positions start at 1, and the default object means an undisturbed run.
  enum Kind { kNone, kHostCall, kAllocation } kind = kNone;
  int nth = 0;
  fake::Failure failure = fake::Failure::kErrorWithInfo;
  bool onward = false;
};

// Counts cover the operation under test alone, not the setup before it.
struct Outcome {
  int hostCalls = 0;
  int allocations = 0;
  bool faultHit = false;
};

class FaultSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = testing_support::MakeScratchFolder(L"sweep");
    temp = testing_support::MakeScratchFolder(L"sweep-temp");
    // Starting a process per run would only slow the sweep; the start is still attempted.
    registration.SetPath(folder + L"\\no such delivery app.exe");
  }

  // One run of a scenario on a fresh host and plug-in object, checked
  // against everything a fault must never break.
  Outcome Run(const Scenario& s, const Fault& fault) {
    Outcome outcome;
    MessageBoxes::Get().Reset();
    MessageBoxes::Get().Answer(s.answer);
    Allocations::Get().Reset();
    SetErrorInfo(0, nullptr);
    if (s.unregistered) {
      registration.RemoveValue();
    } else {
      // Set again on each run, since an earlier scenario may have removed the value.
      registration.SetPath(folder + L"\\no such delivery app.exe");
    }
    // Each "\." adds two characters but still names the same folder, so the copy is still found
    // under temp. A path of 50 characters takes 125 rounds to reach 300.
    std::wstring tempValue = temp;
    while (s.longTemp && tempValue.size() < 300) tempValue += L"\\.";
    SetEnvironmentVariableW(L"TEMP", s.tempMissing ? nullptr : tempValue.c_str());

    fake::Host host;
    host.AddBar(L"Standard", {L"New", L"Open"});
    host.AddBar(L"Property Bar", {L"Width"});
    // The existing button sits on another bar than Standard, where new ones are counted, so
    // finding it takes a scan beyond that bar.
    host.AddBar(L"Status Bar", {s.buttonPresent ? kCommand : L"Zoom"});
    host.AddBar(L"Toolbox", {L"Pick"});
    const std::wstring own = folder + L"\\Sweep.cdr";
    const std::wstring copy = temp + L"\\Sweep.cdr";
    // A copy left by the previous run must not be taken for this one's.
    DeleteFileW(copy.c_str());
    fake::FakeDocument* document = nullptr;
    if (s.doc == Doc::kNew) document = &host.OpenNew(kSaved);
    if (s.doc == Doc::kSaved || s.doc == Doc::kChanged) document = &host.OpenSaved(own, kSaved);
    if (s.doc == Doc::kChanged) document->Edit(kEdit);

    VGCore::IVGAppPlugin* plugin = testing_support::PluginModule::Get().Create();
    EXPECT_EQ(plugin->AttachApplication(host.app()), S_OK);
    // Deactivate needs something to undo, so activation runs first, undisturbed, and whatever
    // boxes it showed are forgotten.
    if (s.op == Op::kDeactivate) {
      EXPECT_EQ(plugin->Activate(), S_OK);
      MessageBoxes::Get().Reset();
    }
    // Clearing both counters here makes position 1 the first call or allocation of the operation
    // itself; creating and attaching the plug-in are never disturbed.
    host.calls.clear();
    Allocations::Get().Reset();

    if (fault.kind == Fault::kHostCall) {
      fake::Script script;
      script.nth = fault.nth;
      script.failure = fault.failure;
      script.hr = E_ACCESSDENIED;
      script.description = kRefused;
      host.Fail(script);
    } else if (fault.kind == Fault::kAllocation) {
      Allocations::Get().FailAt(fault.nth, fault.onward);
    }

    HRESULT hr = E_UNEXPECTED;
    // 0x77 is neither of the two VARIANT_BOOL values, so a state query that leaves the answer
    // unwritten is noticed.
    VARIANT_BOOL answer = 0x77;
    switch (s.op) {
      case Op::kActivate: hr = plugin->Activate(); break;
      case Op::kDeactivate: hr = plugin->Deactivate(); break;
      case Op::kStateQuery: hr = AskStateOfSendByDropwell(plugin, &answer); break;
      case Op::kSend: hr = ClickSendByDropwell(plugin); break;
    }
    // Taken before the checks below, which could add calls or allocations of their own.
    outcome.hostCalls = static_cast<int>(host.calls.size());
    outcome.allocations = Allocations::Get().attempts();
    // A host-call fault was hit if the run got as far as its position: with nth 3, three or more
    // calls. An undisturbed run takes the other branch and reports false.
    outcome.faultHit = fault.kind == Fault::kHostCall ? outcome.hostCalls >= fault.nth
                                                       : Allocations::Get().failed() > 0;
    const int failedAllocations = Allocations::Get().failed();
    Allocations::Get().FailAt(0);  // from here on the test's own work

    // Nothing escaped: the entry point answered as always.
    EXPECT_EQ(hr, S_OK);
    if (s.op == Op::kStateQuery) {
      EXPECT_EQ(answer, VARIANT_TRUE);
    }

    // Error boxes: one per failure at most, with the host's description when it gave one.
    int errorBoxes = 0;
    for (const auto& box : MessageBoxes::Get().shown()) {
      EXPECT_FALSE(box.owned);
      // The save question is not an ANSI box, so this leaves just the error boxes to be counted
      // and compared.
      if (!box.ansi) continue;
      ++errorBoxes;
      EXPECT_EQ(box.caption, L"Error");
      EXPECT_EQ(box.flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
      // A description is expected only where the host supplied one; the other two host failures
      // and a failed allocation leave the text empty.
      if (fault.kind == Fault::kHostCall && fault.failure == fake::Failure::kErrorWithInfo) {
        EXPECT_EQ(box.text, kRefused);
      } else {
        EXPECT_EQ(box.text, L"");
      }
    }
    // A single fault may cost one box. When allocations keep failing, several steps can each
    // report, hence the higher limit.
    const int maxBoxes = fault.kind == Fault::kNone ? 0 : fault.onward ? 5 : 1;
    EXPECT_LE(errorBoxes, maxBoxes);
    if (fault.kind == Fault::kAllocation && !fault.onward) {
      EXPECT_LE(errorBoxes, failedAllocations);
    }

    // The drawing: on disk only what the user agreed to save; at most one open.
    if (s.doc == Doc::kSaved || s.doc == Doc::kChanged) {
      std::string onDisk;
      EXPECT_TRUE(fake::ReadBytes(own, &onDisk));
      if (s.doc == Doc::kChanged && s.answer == IDOK) {
        // The fault may strike before or after the save, so the old and the new content are both
        // right: "as saved" or "as saved + edited". Anything between would be a damaged drawing.
        EXPECT_TRUE(onDisk == kSaved || onDisk == kSaved + kEdit) << onDisk;
      } else {
        EXPECT_EQ(onDisk, kSaved);
      }
    }
    // A temporary document opened for sending must not stay behind beside the user's own. None at
    // all is allowed, as in scenarios that open nothing.
    EXPECT_LE(host.openDocuments().size(), 1u);
    for (const fake::FakeDocument* open : host.openDocuments()) EXPECT_TRUE(open->open);

    // A button is made at most once; one that is there is found unless its scan failed.
    int added = 0;
    for (const fake::FakeControl* control : host.Bar(L"Standard")->controls) added += control->added;
    // With the button present and no fault, none may be added. A fault can hide the existing one
    // from the scan, so one new button is then accepted.
    EXPECT_LE(added, s.buttonPresent && fault.kind == Fault::kNone ? 0 : 1);

    // References: only the application's, until it is detached.
    EXPECT_EQ(host.OutstandingRefs(), 1);
    EXPECT_THAT(host.unexpected, ::testing::IsEmpty());
    // Still set after an activation, or when a fault kept Deactivate from unsubscribing. The sink
    // is the plug-in object itself, so this reference must go before the final Release can return
    // 0.
    if (host.sink) {
      EXPECT_EQ(host.sink, static_cast<IDispatch*>(plugin));
      host.sink->Release();  // the host going away ends the subscription
      host.sink = nullptr;
    }
    EXPECT_EQ(plugin->DetachApplication(), S_OK);
    EXPECT_EQ(plugin->Release(), 0u);
    EXPECT_EQ(host.OutstandingRefs(), 0);

    // Every BSTR the plug-in made or was given was freed, once.
    EXPECT_THAT(Allocations::Get().liveBstrs(), ::testing::IsEmpty());
    EXPECT_EQ(Allocations::Get().strayFrees(), 0);
    // The thread holds a reference to the last error object; it must be dropped before live ones
    // are counted.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(host.liveErrorInfos, 0);
    return outcome;
  }

  testing_support::ScopedEnvironment savedTemp{L"TEMP"};
  std::wstring folder, temp;
  testing_support::DeliveryRegistration registration;
};

TEST_F(FaultSweep, EveryHostCallFailingInEveryWay) {
  const struct {
    const char* name;
    fake::Failure failure;
  } modes[] = {
      {"error with description", fake::Failure::kErrorWithInfo},
      {"error without description", fake::Failure::kErrorWithoutInfo},
      {"success with nothing handed back", fake::Failure::kNullResult},
  };
  int runs = 0, positions = 0;
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    // The clean run is checked like the others and also sets the loop limit, so a new host call in
    // the plug-in is swept without changing the test.
    const Outcome clean = Run(s, Fault{});
    positions += clean.hostCalls;
    for (int nth = 1; nth <= clean.hostCalls; ++nth) {
      for (const auto& mode : modes) {
        SCOPED_TRACE(std::string(mode.name) + " at host call " + std::to_string(nth));
        Fault fault;
        fault.kind = Fault::kHostCall;
        fault.nth = nth;
        fault.failure = mode.failure;
        // Up to the faulty call the run repeats the clean one, so the position must be reached;
        // otherwise the run would have tested nothing.
        EXPECT_TRUE(Run(s, fault).faultHit);
        ++runs;
        if (HasFatalFailure()) return;
      }
    }
  }
  printf("host-call sweep: %zu scenarios, %d call positions, %d runs, escapes 0\n", ARRAYSIZE(kScenarios),
         positions, runs);
}

TEST_F(FaultSweep, EveryAllocationFailingOnceAndFromThereOn) {
  int runs = 0, sites = 0;
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    const Outcome clean = Run(s, Fault{});
    sites += clean.allocations;
    for (int nth = 1; nth <= clean.allocations; ++nth) {
      // Failing once tests the recovery that follows; failing from there on also denies memory to
      // that recovery. Each site thus takes two runs, so 10 sites make 20.
      for (bool onward : {false, true}) {
        SCOPED_TRACE(std::string(onward ? "from" : "only") + " allocation " + std::to_string(nth));
        Fault fault;
        fault.kind = Fault::kAllocation;
        fault.nth = nth;
        fault.onward = onward;
        EXPECT_TRUE(Run(s, fault).faultHit);
        ++runs;
        if (HasFatalFailure()) return;
      }
    }
  }
  printf("allocation sweep: %zu scenarios, %d allocation sites, %d runs, escapes 0\n", ARRAYSIZE(kScenarios),
         sites, runs);
}

}  // namespace
