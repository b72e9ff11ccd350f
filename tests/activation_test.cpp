/*
 * Drives the plug-in's Activate and Deactivate against a fake host and compares the exact call
 * sequence, the error boxes, the resulting bars and the reference counts with a table of cases.
 * The expected sequences are put together from small call lists, so one helper states one step of
 * the plug-in's protocol. A test builds the bars, attaches the plug-in, scripts the failures it
 * wants and only then makes the call under test. The expectations share the fixture's host and box
 * recorder, which gather state over a whole test, so tests with several activations must empty the
 * call list in between.
 */
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/plugin_fixture.h"

namespace {

using ::testing::ElementsAreArray;
using Calls = std::vector<std::wstring>;
// Bars in the order the host knows them, each with its controls' labels.
using Layout = std::vector<std::pair<std::wstring, std::vector<std::wstring>>>;

// One text in three roles: the command's identifier, the button's label, and what a scan compares
// labels with. It is 16 characters long, so the case with "\0!" behind it needs an explicit length
// of 18.
const std::wstring kName = L"Send by Dropwell";
// The default install folder with "Plugins\DwlApp.ico" put directly behind it. No separator is
// added: the folder "D:\Corel" leads to "D:\CorelPlugins\DwlApp.ico", which one of the cases pins
// down.
const std::wstring kIcon = L"C:\\Program Files\\Corel\\Draw\\Plugins\\DwlApp.ico";
const std::wstring kRefused = L"The host refused.";

// ------------------------------------------------------------- expected calls

Calls Seq(std::initializer_list<Calls> parts) {
  // The order of the parts is the order of the expected calls, and the tests compare sequences
  // element by element, so swapping two parts changes what is demanded of the plug-in.
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The way from the application to a bar's controls. When a bar is unknown the sequence breaks off
// after BarByName, so those cases spell out the two calls instead of using this helper.
Calls Chain(const std::wstring& bar) { return {L"Toolbars", L"BarByName(" + bar + L")", L"BarControls"}; }

// A scan that reads the labels of the first `reads` controls.
Calls Scan(const std::wstring& bar, int reads) {
  // The chain is walked once for the count and again for each control, as the plug-in keeps no
  // controls collection between reads. Scan(L"Toolbox", 2) is therefore 4 + 2 * 5 = 14 calls, and
  // a scan with no reads is 4.
  Calls calls = Seq({Chain(bar), {L"ControlCount"}});
  // Control positions are 1-based on the host's side, unlike the 0-based indexes into the fake's
  // own vectors further down.
  for (int i = 1; i <= reads; ++i)
    calls = Seq({calls, Chain(bar), {L"ControlAt(" + std::to_wstring(i) + L")", L"Label"}});
  return calls;
}

// Identifier and both texts are the same string. Registration comes after all four bars were
// scanned and before a button is made, and when it fails neither a button nor a subscription
// follows.
const Calls kRegister = {L"RegisterCommand(Send by Dropwell,Send by Dropwell,Send by Dropwell)"};
// The arguments are category, command, index and flag; the -1 is VARIANT_TRUE as a number.
// ExpectBars checks the same four values on the control itself.
const Calls kAddButton = {L"AddButton(ab489730-8791-45d2-a825-b78bbe0d6a5d,Send by Dropwell,0,-1)"};
const Calls kSubscribe = {L"Subscribe"};

// The label is written last, after the icon. A failure at InstallFolder or SetIconFile therefore
// leaves a button on the bar with neither label nor icon, and such a failure also prevents the
// subscription.
Calls MakeButton(const std::wstring& icon = kIcon) {
  return Seq({Chain(L"Standard"), kAddButton,
              {L"InstallFolder", L"SetIconFile(" + icon + L")", L"Label=Send by Dropwell"}});
}

// Standard {New, Open}, Property Bar {Font}, Status Bar {}, Toolbox {Pick, Shape}.
const Layout kUsual = {{L"Standard", {L"New", L"Open"}},
                       {L"Property Bar", {L"Font"}},
                       {L"Status Bar", {}},
                       {L"Toolbox", {L"Pick", L"Shape"}}};
// Built at start-up from the helpers above. The case tables copy these lists, and objects in one
// source file are initialised from top to bottom, so the lists must stay defined before the
// tables.
const Calls kUsualScan =
    Seq({Scan(L"Standard", 2), Scan(L"Property Bar", 1), Scan(L"Status Bar", 0), Scan(L"Toolbox", 2)});

const Layout kEmptyBars = {{L"Standard", {}}, {L"Property Bar", {}}, {L"Status Bar", {}}, {L"Toolbox", {}}};
const Calls kEmptyScan =
    Seq({Scan(L"Standard", 0), Scan(L"Property Bar", 0), Scan(L"Status Bar", 0), Scan(L"Toolbox", 0)});

// Takes the layout by value, so the shared constants stay untouched. The labels are moved into the
// matching entry, which relies on bar names being unique within a layout; an unknown name changes
// nothing.
Layout With(Layout layout, const std::wstring& bar, std::vector<std::wstring> labels) {
  for (auto& entry : layout)
    if (entry.first == bar) entry.second = std::move(labels);
  return layout;
}

Layout Without(Layout layout, const std::wstring& bar) {
  for (auto it = layout.begin(); it != layout.end(); ++it) {
    if (it->first == bar) {
      // Erasing invalidates the iterator, so the loop has to end here.
      layout.erase(it);
      break;
    }
  }
  return layout;
}

// Describes a failure of the nth call of one operation, counted from 1. Calls with arguments go by
// their bare name, such as BarByName, while writing a label goes by its whole text, "Label=Send by
// Dropwell", which keeps it apart from reading one.
fake::Script Fails(const std::wstring& op, int nth = 1, fake::Failure failure = fake::Failure::kErrorWithInfo,
                   const std::wstring& description = kRefused) {
  fake::Script script;
  script.op = op;
  script.nth = nth;
  script.failure = failure;
  script.description = description;
  return script;
}

// Extends a script from its nth call to the later ones too. With "Label" from call 1 on, no label
// read yields a text, yet the new button's label is still set, because the write is a different
// operation.
fake::Script Onward(fake::Script script) {
  script.onward = true;
  return script;
}

// A button AddButton put at the end of "Standard", as it is afterwards.
struct Made {
  // Empty when the plug-in never got to write it or the host refused the write.
  std::wstring label;
  std::wstring icon;
};

// ------------------------------------------------------------------- fixture

class ActivationFixture : public PluginTest {
 protected:
  // Cases that end subscribed leave the sink's reference with the fake, so it has to be given back
  // here. Clearing the pointer keeps it from being released a second time.
  void TearDown() override {
    // The host drops a subscription still open when it shuts down.
    if (host.sink) {
      host.sink->Release();
      host.sink = nullptr;
    }
    PluginTest::TearDown();
  }

  void Build(const Layout& layout) {
    for (const auto& bar : layout) host.AddBar(bar.first, bar.second);
  }

  // Each box an error box with exactly these ANSI bytes as text.
  void ExpectErrorBoxes(const std::vector<std::string>& texts) {
    const std::vector<testing_support::Box>& shown = Boxes().shown();
    // Ends this helper before the loop could index past the shown boxes. It does not end the
    // calling test, whose later expectations still run.
    ASSERT_EQ(shown.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "box " << i);
      EXPECT_TRUE(shown[i].ansi);
      // Compared as bytes, not as wide text, so a conversion through the wrong code page is
      // noticed.
      EXPECT_EQ(shown[i].ansiText, texts[i]);
      EXPECT_EQ(shown[i].caption, L"Error");
      EXPECT_EQ(shown[i].flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
      EXPECT_FALSE(shown[i].owned);
    }
  }

  // Every bar still holds what it held before, and "Standard" also `made`.
  void ExpectBars(const Layout& before, const std::vector<Made>& made) {
    for (const auto& entry : before) {
      SCOPED_TRACE(entry.first);
      const fake::FakeBar* bar = host.Bar(entry.first);
      const std::vector<std::wstring>& labels = entry.second;
      // Made buttons are expected on "Standard" alone. On the other bars the size check below then
      // also proves that nothing was added.
      const size_t extra = entry.first == L"Standard" ? made.size() : 0;
      ASSERT_EQ(bar->controls.size(), labels.size() + extra);
      for (size_t i = 0; i < labels.size(); ++i) {
        const fake::FakeControl& control = *bar->controls[i];
        EXPECT_FALSE(control.added);
        EXPECT_EQ(control.label, labels[i]);
        EXPECT_EQ(control.icon, L"");
      }
      for (size_t i = 0; i < extra; ++i) {
        // New controls sit behind the original ones: with {New, Open} and one made button the bar
        // has 3 controls and the button is controls[2], although the index passed to AddButton was
        // 0.
        const fake::FakeControl& button = *bar->controls[labels.size() + i];
        EXPECT_TRUE(button.added);
        EXPECT_EQ(button.category, L"ab489730-8791-45d2-a825-b78bbe0d6a5d");
        EXPECT_EQ(button.command, kName);
        EXPECT_EQ(button.index, 0);
        EXPECT_EQ(button.flag, VARIANT_TRUE);
        EXPECT_EQ(button.label, made[i].label);
        EXPECT_EQ(button.icon, made[i].icon);
      }
    }
  }

  // References on the plug-in object besides the test's own one.
  ULONG OtherPluginRefs() {
    // AddRef returns the count including the reference it just took. Taking off that one and the
    // test's own leaves the others: with a subscription open the count is 3 and the result 1.
    const ULONG count = plugin->AddRef();
    plugin->Release();
    return count - 2;
  }

  void ExpectSubscribed(bool subscribed) {
    // The pointer and the count are checked together: the first shows who is subscribed, the
    // second that the subscription holds exactly one reference and that no other was left behind.
    EXPECT_EQ(host.sink, subscribed ? Sink() : nullptr);
    EXPECT_EQ(OtherPluginRefs(), subscribed ? 1u : 0u);
  }

  void ExpectRegistered(bool registered) {
    // Compares the whole set, so a command registered under another name fails too.
    EXPECT_EQ(host.registered, registered ? std::set<std::wstring>{kName} : std::set<std::wstring>{});
  }
};

// ------------------------------------------------------------------ Activate

struct ActivateCase {
  // Also becomes part of the test's name, so it may hold only letters, digits and underscores and
  // must be unique within its table.
  const char* name;
  Layout bars;
  std::vector<fake::Script> failures;
  // The complete sequence, with nothing before or after it. If ControlAt fails on "Standard", for
  // example, the list goes from ControlAt(1) straight to the scan of "Property Bar": the rest of
  // the failed bar is skipped, but not the other bars.
  Calls calls;
  // One entry for each reported failure, in order. Without a "Standard" bar there are two, because
  // the scan and the making of the button each look for it and each report it. A refused label
  // write is not reported at all.
  std::vector<std::string> boxes;
  // Stays empty when a button was found on some bar. A scan stops at the first match on its own
  // bar but the next bars are still scanned: with buttons on "Standard" and "Status Bar" the reads
  // are 2, 1, 1 and 2.
  std::vector<Made> made;
  bool registered;
  // True only when the sequence got as far as Subscribe and the host accepted it. A failed scan
  // does not stand in the way; a failed registration or an unfinished button does.
  bool subscribed;
  // Last and with a default, so that cases which don't care about the folder can leave it out.
  std::wstring installFolder = L"C:\\Program Files\\Corel\\Draw\\";
};

// GoogleTest finds this by the argument's type, so it must share the type's namespace. Without it
// a failing case would be printed as raw bytes.
void PrintTo(const ActivateCase& c, std::ostream* os) { *os << c.name; }

class ActivateTest : public ActivationFixture, public ::testing::WithParamInterface<ActivateCase> {};

TEST_P(ActivateTest, CallsBoxesBarsAndReferences) {
  const ActivateCase& c = GetParam();
  Build(c.bars);
  host.installFolder = c.installFolder;
  Attach();
  // Scripted only after Attach, so that the counting of calls is about the activation.
  for (const fake::Script& script : c.failures) host.Fail(script);

  // Activate reports success in the failing cases as well; the user learns of a failure through
  // the boxes alone.
  EXPECT_EQ(plugin->Activate(), S_OK);

  EXPECT_THAT(host.calls, ElementsAreArray(c.calls));
  ExpectErrorBoxes(c.boxes);
  ExpectBars(c.bars, c.made);
  ExpectRegistered(c.registered);
  ExpectSubscribed(c.subscribed);
  EXPECT_EQ(host.OutstandingRefs(), 1) << "only the application reference from Attach";
  // An error object fetched for its description must have been released again, also in cases with
  // several failures.
  EXPECT_EQ(host.liveErrorInfos, 0);
}

// kUsual's Status Bar is empty: a count of 0 must lead to no ControlAt.
const ActivateCase kLayoutCases[] = {
    {"NoButtonAnywhere_MadeOnStandard", kUsual, {},
     Seq({kUsualScan, kRegister, MakeButton(), kSubscribe}), {}, {{kName, kIcon}}, true, true},
    {"LabelDifferingInCase", With(kUsual, L"Toolbox", {L"Pick", L"Send by dropwell"}), {},
     Seq({kUsualScan, kRegister, MakeButton(), kSubscribe}), {}, {{kName, kIcon}}, true, true},
    {"LabelWithTrailingBlank", With(kUsual, L"Toolbox", {L"Pick", L"Send by Dropwell "}), {},
     Seq({kUsualScan, kRegister, MakeButton(), kSubscribe}), {}, {{kName, kIcon}}, true, true},
    {"LabelDifferingOnlyInItsFirstCharacter", With(kUsual, L"Toolbox", {L"Pick", L"Tend by Dropwell"}), {},
     Seq({kUsualScan, kRegister, MakeButton(), kSubscribe}), {}, {{kName, kIcon}}, true, true},
    // A label the host does not give is no label of ours.
    {"LabelsReadAsNothing_NoneTakenForTheButton", kUsual, {Onward(Fails(L"Label", 1, fake::Failure::kNullResult))},
     Seq({kUsualScan, kRegister, MakeButton(), kSubscribe}), {}, {{kName, kIcon}}, true, true},
    // Equal means equal length too: text after an embedded null still counts.
    // A host text ends at its first null: what follows it does not count.
    {"LabelTextEndsAtItsFirstNull",
     With(kUsual, L"Toolbox", {L"Pick", std::wstring(L"Send by Dropwell\0!", 18)}), {},
     Seq({kUsualScan, kRegister, kSubscribe}), {}, {}, true, true},
    {"ButtonOnlyOnToolbox", With(kUsual, L"Toolbox", {L"Pick", kName, L"Shape"}), {},
     Seq({kUsualScan, kRegister, kSubscribe}), {}, {}, true, true},
    {"ButtonsOnTwoBars_EachScanStopsAtItsOwn",
     With(With(kUsual, L"Standard", {L"New", kName, L"Open"}), L"Status Bar", {kName, L"Zoom"}), {},
     Seq({Scan(L"Standard", 2), Scan(L"Property Bar", 1), Scan(L"Status Bar", 1), Scan(L"Toolbox", 2), kRegister,
          kSubscribe}),
     {}, {}, true, true},
    {"UnknownBar_ScanningGoesOn", Without(kUsual, L"Property Bar"), {},
     Seq({Scan(L"Standard", 2), {L"Toolbars", L"BarByName(Property Bar)"}, Scan(L"Status Bar", 0),
          Scan(L"Toolbox", 2), kRegister, MakeButton(), kSubscribe}),
     {"There is no command bar named \"Property Bar\"."}, {{kName, kIcon}}, true, true},
    {"ControlAtFails_RestOfThatBarSkipped", kUsual, {Fails(L"ControlAt")},
     Seq({Chain(L"Standard"), {L"ControlCount"}, Chain(L"Standard"), {L"ControlAt(1)"}, Scan(L"Property Bar", 1),
          Scan(L"Status Bar", 0), Scan(L"Toolbox", 2), kRegister, MakeButton(), kSubscribe}),
     {"The host refused."}, {{kName, kIcon}}, true, true},
    {"ErrorWithoutDescription_EmptyText", kUsual,
     {Fails(L"ControlCount", 1, fake::Failure::kErrorWithoutInfo)},
     Seq({Chain(L"Standard"), {L"ControlCount"}, Scan(L"Property Bar", 1), Scan(L"Status Bar", 0),
          Scan(L"Toolbox", 2), kRegister, MakeButton(), kSubscribe}),
     {""}, {{kName, kIcon}}, true, true},
    // The prefix's ANSI code page is 1252: the box must get these exact bytes.
    {"RegisterCommandFails_NoButtonNoSubscription", kUsual,
     {Fails(L"RegisterCommand", 1, fake::Failure::kErrorWithInfo,
            L"Zugriff verweigert: Gr\u00F6\u00DFe \u00E4ndern")},
     Seq({kUsualScan, kRegister}), {"Zugriff verweigert: Gr\xF6\xDF" "e \xE4ndern"}, {}, false, false},
    {"NoStandardBarAndNoButtonElsewhere_TwoBoxes", Without(kUsual, L"Standard"), {},
     Seq({{L"Toolbars", L"BarByName(Standard)"}, Scan(L"Property Bar", 1), Scan(L"Status Bar", 0),
          Scan(L"Toolbox", 2), kRegister, {L"Toolbars", L"BarByName(Standard)"}}),
     {"There is no command bar named \"Standard\".", "There is no command bar named \"Standard\"."}, {}, true,
     false},
};
INSTANTIATE_TEST_SUITE_P(ActivationLayouts, ActivateTest, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// All bars empty, so the button's chain is the fifth of each kind.
const ActivateCase kButtonCases[] = {
    {"ToolbarsFails", kEmptyBars, {Fails(L"Toolbars", 5)},
     Seq({kEmptyScan, kRegister, {L"Toolbars"}}), {"The host refused."}, {}, true, false},
    {"BarByNameFails", kEmptyBars, {Fails(L"BarByName", 5)},
     Seq({kEmptyScan, kRegister, {L"Toolbars", L"BarByName(Standard)"}}), {"The host refused."}, {}, true, false},
    {"BarControlsFails", kEmptyBars, {Fails(L"BarControls", 5)},
     Seq({kEmptyScan, kRegister, Chain(L"Standard")}), {"The host refused."}, {}, true, false},
    {"AddButtonFails", kEmptyBars, {Fails(L"AddButton")},
     Seq({kEmptyScan, kRegister, Chain(L"Standard"), kAddButton}), {"The host refused."}, {}, true, false},
    {"InstallFolderFails_ButtonStaysBare", kEmptyBars, {Fails(L"InstallFolder")},
     Seq({kEmptyScan, kRegister, Chain(L"Standard"), kAddButton, {L"InstallFolder"}}), {"The host refused."},
     {{L"", L""}}, true, false},
    {"SetIconFileFails_ButtonStaysBare", kEmptyBars, {Fails(L"SetIconFile")},
     Seq({kEmptyScan, kRegister, Chain(L"Standard"), kAddButton, {L"InstallFolder", L"SetIconFile(" + kIcon + L")"}}),
     {"The host refused."}, {{L"", L""}}, true, false},
    {"AddButtonHandsBackNothing_EmptyBoxAfterInstallFolder", kEmptyBars,
     {Fails(L"AddButton", 1, fake::Failure::kNullResult)},
     Seq({kEmptyScan, kRegister, Chain(L"Standard"), kAddButton, {L"InstallFolder"}}), {""}, {{L"", L""}}, true,
     false},
    {"LabelWriteRefused_Ignored", kEmptyBars, {Fails(L"Label=Send by Dropwell", 1, fake::Failure::kErrorWithoutInfo)},
     Seq({kEmptyScan, kRegister, MakeButton(), kSubscribe}), {}, {{L"", kIcon}}, true, true},
    {"SubscribeFails_ButtonComplete", kEmptyBars, {Fails(L"Subscribe")},
     Seq({kEmptyScan, kRegister, MakeButton(), kSubscribe}), {"The host refused."}, {{kName, kIcon}}, true, false},
    {"InstallFolderWithoutTrailingBackslash", kEmptyBars, {},
     Seq({kEmptyScan, kRegister, MakeButton(L"D:\\CorelPlugins\\DwlApp.ico"), kSubscribe}), {},
     {{kName, L"D:\\CorelPlugins\\DwlApp.ico"}}, true, true, L"D:\\Corel"},
};
// Runs the same test body as the layout table. The differing prefix keeps the two sets of test
// names apart.
INSTANTIATE_TEST_SUITE_P(ActivationButton, ActivateTest, ::testing::ValuesIn(kButtonCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- error text

struct ErrorTextCase {
  const char* name;
  // How the failing object answers when asked whether its error information belongs to the
  // interface just called.
  fake::ErrorSupport support;
  std::string text;
  // A text with an embedded null needs its length given: {L"Refused\0why", 11} counts 7 + 1 + 3
  // characters, whereas the plain literal would end after "Refused".
  std::wstring description = kRefused;
};

void PrintTo(const ErrorTextCase& c, std::ostream* os) { *os << c.name; }

// A text as the system's ANSI code page writes it.
std::string Ansi(const wchar_t* text) {
  char bytes[256];
  // A source length of -1 converts the terminator too, and the returned count includes it. For
  // L"X" that is 2, so one byte less goes into the string. A count of 0 means failure and yields a
  // text no box should show.
  const int written = WideCharToMultiByte(CP_ACP, 0, text, -1, bytes, sizeof(bytes), nullptr, nullptr);
  return written > 0 ? std::string(bytes, written - 1) : "(not convertible)";
}

class ErrorTextTest : public ActivationFixture, public ::testing::WithParamInterface<ErrorTextCase> {};

// Only information the failing object vouches for, for the interface just
// called, is shown; the status code never is.
TEST_P(ErrorTextTest, ShownOnlyWhenVouchedForExactly) {
  Build(kEmptyBars);
  Attach();
  host.errorSupport = GetParam().support;
  host.Fail(Fails(L"BarControls", 5, fake::Failure::kErrorWithInfo, GetParam().description));  // making the button

  EXPECT_EQ(plugin->Activate(), S_OK);

  // One box is expected in each case. Information that may not be used empties the text but does
  // not suppress the box.
  ExpectErrorBoxes({GetParam().text});
  // Checked for the two modes in which the plug-in has reason to fetch the error object. For the
  // others the test makes no demand on what remains.
  if (GetParam().support == fake::ErrorSupport::kVouches || GetParam().support == fake::ErrorSupport::kUnreadable) {
    EXPECT_EQ(host.liveErrorInfos, 0);
  }
  EXPECT_EQ(host.OutstandingRefs(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    ActivationErrorText, ErrorTextTest,
    ::testing::Values(ErrorTextCase{"Vouches", fake::ErrorSupport::kVouches, "The host refused."},
                      ErrorTextCase{"NoSupportInterface", fake::ErrorSupport::kNoInterface, ""},
                      ErrorTextCase{"AnswersFalse", fake::ErrorSupport::kAnswersFalse, ""},
                      ErrorTextCase{"VouchesForOtherInterface", fake::ErrorSupport::kVouchesForOtherIid, ""},
                      ErrorTextCase{"DescriptionUnreadable", fake::ErrorSupport::kUnreadable, ""},
                      ErrorTextCase{"OneCharacter", fake::ErrorSupport::kVouches, "X", L"X"},
                      ErrorTextCase{"UpToTheFirstNull", fake::ErrorSupport::kVouches, "Refused", {L"Refused\0why", 11}},
                      ErrorTextCase{"EmptyDescription", fake::ErrorSupport::kVouches, "", L""},
                      ErrorTextCase{"NotAscii", fake::ErrorSupport::kVouches, Ansi(L"Zugriff verweigert: Größe"),
                                    L"Zugriff verweigert: Größe"},
                      ErrorTextCase{"SupportQueryHandsOutNothing", fake::ErrorSupport::kAnswersWithNothing, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- Deactivate

struct DeactivateCase {
  const char* name;
  bool activateFirst;
  std::vector<fake::Script> failures;
  // The calls of Deactivate alone. 5150 is the cookie the fake gave out for the first
  // subscription. When Unsubscribe fails the list ends there: the command is unregistered only
  // after the subscription is gone.
  Calls calls;
  std::vector<std::string> boxes;
  bool registered;
  bool subscribed;
};

void PrintTo(const DeactivateCase& c, std::ostream* os) { *os << c.name; }

class DeactivateTest : public ActivationFixture, public ::testing::WithParamInterface<DeactivateCase> {};

TEST_P(DeactivateTest, CallsBoxesAndReferences) {
  const DeactivateCase& c = GetParam();
  Build(kEmptyBars);
  Attach();
  if (c.activateFirst) {
    ASSERT_EQ(plugin->Activate(), S_OK);
    // Guards the starting point: without an open subscription the rest would test a different
    // situation.
    ASSERT_EQ(host.sink, Sink());
    // Drops the activation's calls, so that the comparison below sees only those of Deactivate.
    TakeCalls();
  }
  // Set after the activation, so that the scripts meet the calls of Deactivate.
  for (const fake::Script& script : c.failures) host.Fail(script);

  EXPECT_EQ(plugin->Deactivate(), S_OK);

  EXPECT_THAT(host.calls, ElementsAreArray(c.calls));
  ExpectErrorBoxes(c.boxes);
  ExpectRegistered(c.registered);
  ExpectSubscribed(c.subscribed);
  EXPECT_EQ(host.OutstandingRefs(), 1);
  EXPECT_EQ(host.liveErrorInfos, 0);
}

INSTANTIATE_TEST_SUITE_P(
    ActivationDeactivate, DeactivateTest,
    ::testing::Values(
        DeactivateCase{"AfterActivate", true, {},
                       {L"Unsubscribe(5150)", L"UnregisterCommand(Send by Dropwell)"}, {}, false, false},
        DeactivateCase{"UnsubscribeFails_CommandStays", true, {Fails(L"Unsubscribe")}, {L"Unsubscribe(5150)"},
                       {"The host refused."}, true, true},
        DeactivateCase{"UnregisterCommandFails", true, {Fails(L"UnregisterCommand")},
                       {L"Unsubscribe(5150)", L"UnregisterCommand(Send by Dropwell)"}, {"The host refused."}, true,
                       false},
        // The initial cookie 0 was never issued, so the fake refuses it.
        DeactivateCase{"WithoutActivate", false, {}, {L"Unsubscribe(0)"}, {"There is no such subscription."},
                       false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------ a second activation

struct ReactivateCase {
  const char* name;
  Layout bars;
  // Between the activations the control at this 0-based index is relabelled.
  const wchar_t* relabelBar;
  // Counts positions in the host's list, made buttons included. For a "Standard" bar with only
  // {New}, index 1 is the button the first activation added.
  size_t relabelIndex;
  Calls secondActivation;
  std::vector<Made> made;  // after both
};

void PrintTo(const ReactivateCase& c, std::ostream* os) { *os << c.name; }

class ReactivateTest : public ActivationFixture, public ::testing::WithParamInterface<ReactivateCase> {};

// A button found by its label is remembered, so after renaming it the second activation reads
// "Renamed", finds no match and still makes none. A made button is not remembered: it is
// recognised by its label next time, and once renamed it leads to a second one.
TEST_P(ReactivateTest, FoundButtonIsRememberedMadeOneIsFoundByLabel) {
  const ReactivateCase& c = GetParam();
  Build(c.bars);
  Attach();
  ASSERT_EQ(plugin->Activate(), S_OK);
  ASSERT_EQ(plugin->Deactivate(), S_OK);
  Layout expected = c.bars;
  if (c.relabelBar) {
    host.Bar(c.relabelBar)->controls.at(c.relabelIndex)->label = L"Renamed";
    // The expected layout covers only the original controls. Renaming the Toolbox button changes
    // it, while renaming a made button is beyond its labels and shows up in `made` instead; the
    // bounds check separates the two.
    for (auto& bar : expected)
      if (bar.first == c.relabelBar && c.relabelIndex < bar.second.size()) bar.second[c.relabelIndex] = L"Renamed";
  }
  TakeCalls();

  EXPECT_EQ(plugin->Activate(), S_OK);
  // Taking the calls also empties the list, which leaves only those of the following Deactivate
  // for the next comparison.
  EXPECT_THAT(TakeCalls(), ElementsAreArray(c.secondActivation));
  ExpectBars(expected, c.made);

  // The cookie of the second subscription, not the first, is handed back.
  EXPECT_EQ(plugin->Deactivate(), S_OK);
  EXPECT_THAT(TakeCalls(), ElementsAreArray(Calls{L"Unsubscribe(5151)", L"UnregisterCommand(Send by Dropwell)"}));
  ExpectSubscribed(false);
  // Covers both activations and both deactivations, as the boxes are not reset in between.
  ExpectErrorBoxes({});
  EXPECT_EQ(host.OutstandingRefs(), 1);
}

const Layout kToolboxButton = {{L"Standard", {L"New"}},
                               {L"Property Bar", {}},
                               {L"Status Bar", {}},
                               {L"Toolbox", {L"Pick", kName}}};
const Layout kNoButton = {{L"Standard", {L"New"}}, {L"Property Bar", {}}, {L"Status Bar", {}}, {L"Toolbox", {}}};

INSTANTIATE_TEST_SUITE_P(
    ActivationAgain, ReactivateTest,
    ::testing::Values(
        ReactivateCase{"FoundOnceThenRelabelled_NoneMade", kToolboxButton,
                       L"Toolbox", 1,
                       Seq({Scan(L"Standard", 1), Scan(L"Property Bar", 0), Scan(L"Status Bar", 0),
                            Scan(L"Toolbox", 2), kRegister, kSubscribe}),
                       {}},
        ReactivateCase{"MadeButtonFoundByLabel", kNoButton, nullptr, 0,
                       Seq({Scan(L"Standard", 2), Scan(L"Property Bar", 0), Scan(L"Status Bar", 0),
                            Scan(L"Toolbox", 0), kRegister, kSubscribe}),
                       {{kName, kIcon}}},
        ReactivateCase{"MadeButtonRelabelled_AnotherMade", kNoButton,
                       L"Standard", 1,
                       Seq({Scan(L"Standard", 2), Scan(L"Property Bar", 0), Scan(L"Status Bar", 0),
                            Scan(L"Toolbox", 0), kRegister, MakeButton(), kSubscribe}),
                       {{L"Renamed", kIcon}, {kName, kIcon}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
