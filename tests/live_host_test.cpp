// The plug-in's boxes have no owner window, so the host stays live behind
// them: the user can click the button again, switch or close drawings, or
// quit, all while the plug-in waits inside a box. Every box the plug-in can
// show, meeting every such action.

#include <ostream>
#include <string>
#include <tuple>

#include "testing/allocations.h"
#include "testing/delivery_app.h"
#include "testing/process_starts.h"
#include "testing/scoped_environment.h"
#include "tests/plugin_fixture.h"

namespace {

using testing_support::Allocations;
using testing_support::ProcessStarts;
using ::testing::IsEmpty;

// The two possible contents of the drawing's file. Reading it back as kSaved alone means nothing
// was saved, and kSaved + kEdit means the edit reached the disk.
const std::string kSaved = "poster as saved";
const std::string kEdit = " + moved the lighthouse";

// kDetach: the host takes its application back without switching the plug-in
// off first, as a host tearing down in its own order may.
enum class Action { kClickAgain, kStateQuery, kCloseDrawing, kSwitchDrawing, kDeactivate, kQuit, kDetach };
constexpr Action kActions[] = {Action::kClickAgain,    Action::kStateQuery, Action::kCloseDrawing,
                               Action::kSwitchDrawing, Action::kDeactivate, Action::kQuit,
                               Action::kDetach};
// Looked up by the enum's numeric value, as is BoxCase::launches, so both must keep the order of
// Action. A new action needs an entry in each, and in kActions to be run at all.
const char* const kActionNames[] = {"ClickAgain",    "StateQuery", "CloseDrawing",
                                    "SwitchDrawing", "Deactivate", "Quit", "Detach"};

// Each value arranges the one condition that makes its row's box appear. The test body turns it
// into host state, an armed failure or a changed environment.
enum class Setup { kChanged, kNeverSaved, kNoLeafName, kNoTemp, kUnregistered, kNoPropertyBar, kUnsubscribeFails,
                   kCopyFails };
enum class Op { kActivate, kDeactivate, kSend };

struct BoxCase {
  const char* name;
  Setup setup;
  Op op;
  const wchar_t* caption;
  const wchar_t* text;
  // False demands no host call after the answer, true at least one. Quit, detach, and deactivation
  // during Activate are judged by stricter rules first.
  bool goesOn;      // the operation has more to do once this box is answered
  // Refused starts count too. For Question, {2, 1, 0, 1, 1, 0, 0} means that a second click ends
  // in two starts, its own and the interrupted send's, while closing the drawing, quitting or
  // detaching ends in none.
  int launches[7];  // processes the whole row starts, by action
};

// In a row that does not go on, a 1 in the first column belongs to the click made behind the box:
// the interrupted operation is over, but the new click is a complete send of its own.
const BoxCase kBoxes[] = {
    {"Question", Setup::kChanged, Op::kSend, L"CorelDRAW",
     L"You must save this document before sending it.\n\nDo you want to save and send it now?", true,
     {2, 1, 0, 1, 1, 0, 0}},
    {"NotSaved", Setup::kNeverSaved, Op::kSend, L"Error", L"The new document is not saved, please save it first.",
     false, {0, 0, 0, 0, 0, 0, 0}},
    {"FailToSave", Setup::kNoLeafName, Op::kSend, L"Error", L"Fail to save the file.", false, {1, 0, 0, 0, 0, 0, 0}},
    {"NoTemp", Setup::kNoTemp, Op::kSend, L"Dropwell",
     L"Unable to find temp environment variables. Closing the Dropwell application.", false, {0, 0, 0, 0, 0, 0, 0}},
    {"LauncherMessage", Setup::kUnregistered, Op::kSend, L"Error",
     L"Dropwell SDK is not existent, please reinstall it first.", false, {0, 0, 0, 0, 0, 0, 0}},
    {"ActivateError", Setup::kNoPropertyBar, Op::kActivate, L"Error",
     L"There is no command bar named \"Property Bar\".", true, {1, 0, 0, 0, 0, 0, 0}},
    {"DeactivateError", Setup::kUnsubscribeFails, Op::kDeactivate, L"Error", L"The host refused.", false,
     {1, 0, 0, 0, 0, 0, 0}},
    {"SendError", Setup::kCopyFails, Op::kSend, L"Error", L"The host refused.", false, {1, 0, 0, 0, 0, 0, 0}},
};

// GoogleTest finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of their types. Without them a failing row would be printed as raw bytes or a number.
void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Action action, std::ostream* os) { *os << kActionNames[static_cast<int>(action)]; }

using Row = std::tuple<BoxCase, Action>;

// Creating, attaching and releasing the plug-in is left to the test body, because the box may open
// during Activate and a quit may give up the last reference in the middle of a call.
class LiveHost : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    testing_support::MessageBoxes::Get().Reset();
    Allocations::Get().Reset();
    ProcessStarts::Get().Reset();
    ProcessStarts::Get().RefuseAll();  // counted, not started
    // The COM error object belongs to the thread and outlives a test, so a leftover one could lend
    // its description to this test's box.
    SetErrorInfo(0, nullptr);
    docs = testing_support::MakeScratchFolder(L"live-docs");
    temp = testing_support::MakeScratchFolder(L"live-temp");
    own = docs + L"\\Poster.cdr";
    other = docs + L"\\Leaflet.cdr";
    SetEnvironmentVariableW(L"TEMP", temp.c_str());
    // No program is put at this path. Starts are refused, so only the text counts: each command
    // line must begin with it in quotes.
    registration.SetPath(docs + L"\\Dropwell.exe");
    Allocations::Get().GuardTexts(true);
  }

  void TearDown() override {
    // Runs even when an ASSERT has left the body early and skipped the cleanup at its end.
    Allocations::Get().GuardTexts(false);
    SetErrorInfo(0, nullptr);
  }

  // What the host does behind the open box.
  void Act(Action action) {
    switch (action) {
      case Action::kClickAgain:
        Expect(ClickSendByDropwell(plugin));
        break;
      case Action::kStateQuery: {
        const size_t before = host.calls.size();
        // Starts as false, so a query that answers S_OK without writing its result fails the check
        // below.
        VARIANT_BOOL answer = VARIANT_FALSE;
        Expect(AskStateOfSendByDropwell(plugin, &answer));
        EXPECT_EQ(answer, VARIANT_TRUE);
        EXPECT_EQ(host.calls.size(), before) << "the state query asks the host nothing";
        break;
      }
      case Action::kCloseDrawing:
        if (host.Active()) host.Close(*host.Active());
        break;
      case Action::kSwitchDrawing:
        host.OpenSaved(other, "leaflet");
        break;
      case Action::kDeactivate:
        // In the DeactivateError row this call runs inside an outer Deactivate whose unsubscribing
        // has just failed. The sink must be gone after this one all the same.
        Expect(plugin->Deactivate());
        EXPECT_EQ(host.sink, nullptr);
        break;
      case Action::kDetach:
        // Leaves host.sink as it is; the end of the test drops that reference in the host's place.
        Expect(plugin->DetachApplication());
        break;
      case Action::kQuit:
        Expect(plugin->Deactivate());
        Expect(plugin->DetachApplication());
        plugin->Release();  // the host's last reference
        // From here the pointer may only be compared, not called: the object goes away once the
        // interrupted call returns.
        hostHoldsPlugin = false;
        EXPECT_FALSE(Allocations::Get().IsFreed(plugin)) << "destroyed under the running call";
        break;
    }
  }

  // Failures reach the user as boxes, not as results, so S_OK is required even in the rows where
  // the host refuses something.
  void Expect(HRESULT hr) { EXPECT_EQ(hr, S_OK) << "an entry point answered other than S_OK"; }

  fake::Host host;
  VGCore::IVGAppPlugin* plugin = nullptr;
  bool hostHoldsPlugin = true;
  // Members are constructed before SetUp runs, so this one exists before TEMP is changed.
  testing_support::ScopedEnvironment savedTemp{L"TEMP"};
  testing_support::DeliveryRegistration registration;
  std::wstring docs, temp, own, other;
};

TEST_P(LiveHost, TheHostActsWhileABoxIsOpen) {
  const BoxCase& c = std::get<0>(GetParam());
  const Action action = std::get<1>(GetParam());
  const int launches = c.launches[static_cast<int>(action)];

  host.AddBar(L"Standard", {L"New", L"Open"});
  // The other three bars are present in every row, so a missing "Property Bar" is the only
  // complaint Activate can have about them.
  if (c.setup != Setup::kNoPropertyBar) host.AddBar(L"Property Bar", {L"Width"});
  host.AddBar(L"Status Bar", {L"Zoom"});
  host.AddBar(L"Toolbox", {L"Pick"});
  if (c.setup == Setup::kNeverSaved) {
    host.OpenNew(kSaved).Edit(kEdit);
  } else {
    fake::FakeDocument& drawing = host.OpenSaved(own, kSaved);
    if (c.setup == Setup::kChanged) drawing.Edit(kEdit);
  }
  if (c.setup == Setup::kNoLeafName) host.Fail(L"LeafName", fake::Failure::kNullResult);
  if (c.setup == Setup::kNoTemp) SetEnvironmentVariableW(L"TEMP", nullptr);
  if (c.setup == Setup::kUnregistered) registration.RemoveValue();
  if (c.setup == Setup::kUnsubscribeFails) host.Fail(L"Unsubscribe", fake::Failure::kErrorWithInfo);
  if (c.setup == Setup::kCopyFails) host.Fail(L"SaveUnderName", fake::Failure::kErrorWithInfo);

  plugin = testing_support::PluginModule::Get().Create();
  Expect(plugin->AttachApplication(host.app()));
  // For kActivate the activation is itself the operation under test, so it has to wait until the
  // responder is in place. In the other rows it must pass silently, or the first box would not be
  // the row's own.
  if (c.op != Op::kActivate) {
    Expect(plugin->Activate());
    ASSERT_THAT(testing_support::MessageBoxes::Get().shown(), IsEmpty());
  }

  // The user meets the first box; the host acts behind it, then the user answers OK.
  bool acted = false;
  size_t boxesAtAnswer = 0, callsAtAnswer = 0;
  testing_support::MessageBoxes::Get().Respond([&](const testing_support::Box&) {
    if (acted) return IDOK;
    // Set before Act, because the action may open boxes of its own. Those come back to this
    // responder and get a plain OK instead of starting the action again without end.
    acted = true;
    Act(action);
    // Counted after the action, so that its own boxes and host calls are not charged to the
    // interrupted operation.
    boxesAtAnswer = testing_support::MessageBoxes::Get().shown().size();
    callsAtAnswer = host.calls.size();
    return IDOK;
  });
  switch (c.op) {
    case Op::kActivate: Expect(plugin->Activate()); break;
    case Op::kDeactivate: Expect(plugin->Deactivate()); break;
    case Op::kSend: Expect(ClickSendByDropwell(plugin)); break;
  }
  // Stops here if no box came, since boxes[0] is read next.
  ASSERT_TRUE(acted) << "no box was shown";
  const auto& boxes = testing_support::MessageBoxes::Get().shown();
  EXPECT_EQ(boxes[0].caption, c.caption);
  EXPECT_EQ(boxes[0].text, c.text);
  const size_t callsAfterAnswer = host.calls.size() - callsAtAnswer;
  const size_t boxesAfterAnswer = boxes.size() - boxesAtAnswer;

  if (action == Action::kQuit || action == Action::kDetach) {
    // The host took its application back: the operation ends at the box.
    EXPECT_EQ(callsAfterAnswer, 0u);
    EXPECT_EQ(boxesAfterAnswer, 0u);
    if (action == Action::kQuit) {
      // Only a quit gives up the host's reference. After a detach the object must live on until
      // the Release further down.
      EXPECT_TRUE(Allocations::Get().IsFreed(plugin)) << "the object outlived the host's last Release";
    }
  } else if (action == Action::kDeactivate && c.op == Op::kActivate) {
    // The host switched the plug-in off behind the box: off it stays, so its
    // button sends nothing and the host's subscription holds nothing alive.
    EXPECT_EQ(callsAfterAnswer, 0u);
    EXPECT_EQ(boxesAfterAnswer, 0u);
    EXPECT_EQ(host.sink, nullptr) << "subscribed after the host deactivated the plug-in";
    EXPECT_THAT(host.registered, IsEmpty()) << "the command was registered after the host deactivated the plug-in";
  } else if (!c.goesOn) {
    EXPECT_EQ(callsAfterAnswer, 0u);
  } else {
    EXPECT_GT(callsAfterAnswer, 0u);
  }
  EXPECT_EQ(static_cast<int>(ProcessStarts::Get().commandLines().size()), launches);
  for (const std::wstring& line : ProcessStarts::Get().commandLines())
    EXPECT_EQ(line.find(L"\"" + docs + L"\\Dropwell.exe\""), 0u) << "not the registered program";

  if (c.setup == Setup::kChanged) {
    std::string onDisk;
    ASSERT_TRUE(fake::ReadBytes(own, &onDisk));
    // An OK that arrives after the quit saves nothing.
    if (action == Action::kQuit) {
      EXPECT_EQ(onDisk, kSaved);
    } else {
      EXPECT_TRUE(onDisk == kSaved || onDisk == kSaved + kEdit) << onDisk;
    }
    // The next step acts on whatever is active by then.
    if (action == Action::kCloseDrawing) {
      // One box was shown when the user answered. The send then finds no active drawing and
      // reports that in a second, so the difference is 1.
      ASSERT_EQ(boxesAfterAnswer, 1u);
      EXPECT_EQ(boxes.back().caption, L"Error");
      EXPECT_EQ(boxes.back().ansiText, "") << "E_POINTER carries no description";
    }
    if (action == Action::kSwitchDrawing && launches > 0) {
      EXPECT_NE(ProcessStarts::Get().commandLines().back().find(temp + L"\\Leaflet.cdr\""), std::wstring::npos);
      EXPECT_EQ(onDisk, kSaved) << "the drawing that was switched away from was saved";
    }
  }

  // The host ends its session, unless it already has; one that took its
  // application back first drops the subscription itself.
  if (action == Action::kDetach && host.sink) {
    host.sink->Release();
    host.sink = nullptr;
  }
  // After a quit the object is gone and must not be called. After a deactivation or a detach these
  // calls are repeats, and they must still answer S_OK.
  if (hostHoldsPlugin) {
    EXPECT_FALSE(Allocations::Get().IsFreed(plugin));
    Expect(plugin->Deactivate());
    Expect(plugin->DetachApplication());
    // A count of 0 shows that no interrupted or nested call kept a reference.
    EXPECT_EQ(plugin->Release(), 0u);
    EXPECT_TRUE(Allocations::Get().IsFreed(plugin));
  }
  EXPECT_EQ(host.sink, nullptr);
  EXPECT_THAT(host.unreferenced, IsEmpty());
  EXPECT_THAT(host.unexpected, IsEmpty());
  EXPECT_EQ(host.OutstandingRefs(), 0);
  EXPECT_THAT(Allocations::Get().liveBstrs(), IsEmpty()) << "a BSTR was not freed";
  EXPECT_EQ(Allocations::Get().strayFrees(), 0);
  // The thread itself holds a reference to the last error object, so it must be cleared before the
  // live ones are counted.
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(host.liveErrorInfos, 0);
}

// Yields names such as Question_ClickAgain. GoogleTest accepts only letters, digits and
// underscores here, and each name must be unique.
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + kActionNames[static_cast<int>(std::get<1>(info.param))];
}

// Pairs every box with every action: 8 boxes by 7 actions, 56 tests.
INSTANTIATE_TEST_SUITE_P(EveryBox, LiveHost, ::testing::Combine(::testing::ValuesIn(kBoxes), ::testing::ValuesIn(kActions)),
                         RowName);

}  // namespace
