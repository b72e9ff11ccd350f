// The command's whole job on a file-backed drawing: save, copy into TEMP,
// reopen, start the delivery application.

#include "testing/allocations.h"
#include "testing/delivery_app.h"
#include "testing/import_hook.h"
#include "testing/scoped_environment.h"
#include "tests/plugin_fixture.h"

namespace {

using testing_support::Allocations;
using testing_support::DeliveryRecorder;
using testing_support::DeliveryRegistration;
using testing_support::DeliveryRun;

// Runs the command against a fake host and real files, then compares four records: the host calls
// in order, the message boxes, the bytes on disk and what the delivery application received. The
// SendWorkflow fixture provides scratch folders, a TEMP value, a registered stub and an attached
// plug-in. Most tests walk a table of rows, each of which clears the boxes and uses a recorder of
// its own, so a row must leave no drawing open for the next. Tests that make the host fail use a
// second host and plug-in object, whose references can then be counted down to zero.
constexpr wchar_t kNotSaved[] = L"The new document is not saved, please save it first.";
constexpr wchar_t kQuestion[] =
    L"You must save this document before sending it.\n\nDo you want to save and send it now?";
constexpr wchar_t kFailToSave[] = L"Fail to save the file.";
constexpr wchar_t kNoTemp[] =
    L"Unable to find temp environment variables. Closing the Dropwell application.";
constexpr wchar_t kNoSdk[] = L"Dropwell SDK is not existent, please reinstall it first.";
const std::string kSaved = "drawing as saved on disk";
// A drawing that was edited holds kSaved + kEdit, so the bytes of a file alone tell whether it was
// written before or after the change.
const std::string kEdit = " + unsaved change";

// One message box as the plug-in must show it. In the tables ansi is true for the boxes that
// report a failed host call and false for the command's own messages.
struct Expected {
  std::wstring text, caption;
  UINT flags;
  bool ansi;
};

class SendWorkflow : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // Starts the allocation records afresh, since TearDown expects no live BSTR and no stray free
    // for the whole test.
    Allocations::Get().Reset();
    docs = testing_support::MakeScratchFolder(L"docs");
    temp = testing_support::MakeScratchFolder(L"temp");
    SetEnvironmentVariableW(L"TEMP", temp.c_str());
    registration.SetPath(testing_support::StubPath());
    Attach();
  }

  // The base teardown comes first, so that a text or error object released there is not reported
  // as a leak.
  void TearDown() override {
    PluginTest::TearDown();
    EXPECT_THAT(Allocations::Get().liveBstrs(), ::testing::IsEmpty()) << "a BSTR was not freed";
    EXPECT_EQ(Allocations::Get().strayFrees(), 0);
    EXPECT_EQ(host.liveErrorInfos, 0) << "adopted error information was not released";
  }

  HRESULT Send() { return ClickSendByDropwell(Sink()); }

  // The fallback differs from every content used here, so a missing file shows up as a failed
  // comparison rather than as an empty text.
  std::string Read(const std::wstring& path) {
    std::string bytes;
    return fake::ReadBytes(path, &bytes) ? bytes : "<missing>";
  }

  bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

  void ExpectBoxes(const std::vector<Expected>& expected) {
    const auto& shown = Boxes().shown();
    // The sizes must agree before the loop indexes both lists. A failed ASSERT returns from this
    // helper only, and the calling test goes on.
    ASSERT_EQ(shown.size(), expected.size());
    for (size_t i = 0; i < shown.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(shown[i].text, expected[i].text);
      EXPECT_EQ(shown[i].caption, expected[i].caption);
      EXPECT_EQ(shown[i].flags, expected[i].flags);
      EXPECT_EQ(shown[i].ansi, expected[i].ansi);
      EXPECT_FALSE(shown[i].owned);
    }
  }

  // The whole road after the save question.
  static std::vector<std::wstring> CopyCalls(const std::wstring& copy, const std::wstring& own) {
    // The current document is asked for anew before each step. Saving under the TEMP name makes
    // the open drawing the copy, which is why it is closed and the user's own file opened
    // afterwards. Both paths must match letter for letter.
    return {L"CurrentDocument", L"FullPath",
            L"CurrentDocument", L"LeafName",
            L"CurrentDocument", L"SaveUnderName(" + copy + L",0)",
            L"CurrentDocument", L"CloseDrawing",
            L"OpenDrawing(" + own + L",0)"};
  }

  // Members are constructed before SetUp runs, so this one is made while TEMP still has its
  // earlier value.
  testing_support::ScopedEnvironment savedTemp{L"TEMP"};
  std::wstring docs, temp;
  DeliveryRegistration registration;
  DeliveryRecorder recorder;
};

// Takes the first list by value and extends that copy, so the shared constants below stay
// unchanged.
std::vector<std::wstring> Join(std::vector<std::wstring> a, const std::vector<std::wstring>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What is read before any question can be asked: the path, which is empty for a drawing never
// saved, and then the modified flag.
const std::vector<std::wstring> kFirstReads = {L"CurrentDocument", L"FullPath", L"CurrentDocument",
                                               L"IsModified"};
const std::vector<std::wstring> kSaveInPlace = {L"CurrentDocument", L"SaveInPlace"};

// Every row must reach the delivery application. The rows differ in whether the drawing changed,
// what the host says about it, how TEMP is written and what the leaf name looks like.
TEST_F(SendWorkflow, CompletedRunsCopyWhatWasSavedReopenTheOwnFileAndStartDelivery) {
  enum class TempForm { kFolder, kTrailingBackslash, kLength, kDocumentsFolder };
  const struct {
    const char* name;
    bool changed;
    // Set apart from `changed`, because the host's answer decides and not the real state: only
    // VARIANT_TRUE, which is -1, counts as modified, so a plain 1 does not.
    VARIANT_BOOL modifiedAnswer;
    int answer;
    TempForm tempForm;
    std::wstring leaf;
    size_t tempLength = 0;  // for kLength: the exact length of the TEMP value
  } cases[] = {
      {"saved and unchanged: no question, copied at once", false, VARIANT_FALSE, IDOK, TempForm::kFolder,
       L"Poster.cdr"},
      {"changed, user agrees: saved in place, then copied", true, VARIANT_TRUE, IDOK, TempForm::kFolder,
       L"Poster.cdr"},
      {"host answers 1 for modified: counts as unchanged", true, 1, IDOK, TempForm::kFolder, L"Poster.cdr"},
      {"leaf name with spaces and non-ASCII text", true, VARIANT_TRUE, IDOK, TempForm::kFolder,
       L"Mój plakat \x2013 \x00fc\x65\x20\x65\x78\x70\x6f.cdr"},
      {"TEMP ends in a backslash", false, VARIANT_FALSE, IDOK, TempForm::kTrailingBackslash, L"Poster.cdr"},
      // The value must be read whole, never from a buffer it did not fit.
      {"TEMP of 259 characters", false, VARIANT_FALSE, IDOK, TempForm::kLength, L"Poster.cdr", 259},
      {"TEMP of 260 characters", false, VARIANT_FALSE, IDOK, TempForm::kLength, L"Poster.cdr", 260},
      {"TEMP of 300 characters", false, VARIANT_FALSE, IDOK, TempForm::kLength, L"Poster.cdr", 300},
      {"TEMP of 1000 characters", false, VARIANT_FALSE, IDOK, TempForm::kLength, L"Poster.cdr", 1000},
      {"leaf name of 250 characters", true, VARIANT_TRUE, IDOK, TempForm::kFolder,
       std::wstring(246, L'x') + L".cdr"},
      {"leaf name of one character", false, VARIANT_FALSE, IDOK, TempForm::kFolder, L"P"},
      {"drawing stored in TEMP under the copy's name", true, VARIANT_TRUE, IDOK, TempForm::kDocumentsFolder,
       L"Poster.cdr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Boxes().Reset();
    Boxes().Answer(c.answer);
    TakeCalls();
    DeliveryRecorder run;

    std::wstring tempValue = temp;
    if (c.tempForm == TempForm::kTrailingBackslash) tempValue += L"\\";
    // "\." steps lengthen the value without leaving the folder.
    if (c.tempForm == TempForm::kLength) {
      while (tempValue.size() + 1 < c.tempLength) tempValue += L"\\.";
      // Each step adds two characters, so one more may be needed. From 40 characters, a target of
      // 259 stops at 258 and takes this backslash, while 260 is reached by steps alone.
      if (tempValue.size() < c.tempLength) tempValue += L"\\";
      ASSERT_EQ(tempValue.size(), c.tempLength);
    }
    SetEnvironmentVariableW(L"TEMP", tempValue.c_str());

    const std::wstring folder = c.tempForm == TempForm::kDocumentsFolder ? temp : docs;
    const std::wstring own = folder + L"\\" + c.leaf;
    // The copy's path is TEMP as it is written, plus a backslash, plus the leaf name. With a TEMP
    // that ends in a backslash the expected path therefore has two in a row.
    const std::wstring copy = tempValue + L"\\" + c.leaf;
    // The same file by its short path, so that the checks on disk do not depend on how TEMP was
    // spelled.
    const std::wstring copyOnDisk = temp + L"\\" + c.leaf;
    // Removes the copy left by an earlier row. It has to happen before OpenSaved, because in the
    // last row the drawing itself lives at this path.
    DeleteFileW(copyOnDisk.c_str());
    fake::FakeDocument& document = host.OpenSaved(own, kSaved);
    if (c.changed) document.Edit(kEdit);
    // Set after the edit, so the row's answer stands whatever Edit did to the flag.
    document.modified = c.modifiedAnswer;
    const std::string inMemory = document.content;
    const bool asked = c.modifiedAnswer == VARIANT_TRUE;

    EXPECT_EQ(Send(), S_OK);

    EXPECT_EQ(host.calls, Join(Join(kFirstReads, asked ? kSaveInPlace : std::vector<std::wstring>{}),
                               CopyCalls(copy, own)));
    if (asked) {
      ExpectBoxes({{kQuestion, L"CorelDRAW", MB_OKCANCEL | MB_ICONQUESTION, false}});
    } else {
      ExpectBoxes({});
    }
    // What the user agreed to save is on disk; a change never agreed to is not.
    const std::string ownExpected = asked || !c.changed ? inMemory : kSaved;
    // In the row where the host answers 1, the own file keeps kSaved while the copy holds kSaved +
    // kEdit: the change was never agreed to, yet it was in the drawing when the copy was written.
    EXPECT_EQ(Read(own), ownExpected);
    EXPECT_EQ(Read(copyOnDisk), inMemory) << "the copy holds the drawing as it was sent";
    ASSERT_EQ(host.openDocuments().size(), 1u);
    EXPECT_EQ(host.Active()->path, own) << "the host is back on the drawing's own file";
    EXPECT_EQ(host.Active()->content, ownExpected);
    // The drawing opened at the start was closed as the copy; the active one is a new document
    // made from the own file.
    EXPECT_FALSE(document.open);

    DeliveryRun delivery;
    ASSERT_TRUE(run.Wait(&delivery)) << "the delivery application was not started";
    ASSERT_EQ(delivery.args.size(), 11u);
    EXPECT_EQ(delivery.args[7], L"-f");
    // The delivery application gets the path with TEMP as it was written, not the shortened one
    // used for the checks on disk.
    EXPECT_EQ(delivery.args[8], copy);

    // The next row expects exactly one open document, so this one is closed before the references
    // are counted.
    host.Close(*host.Active());
    EXPECT_EQ(host.OutstandingRefs(), 1) << "only the application reference from attaching";
  }
}

// Each row stops before anything is written. The drawing must stay open with its content, the own
// file must keep its saved bytes, and no copy may appear in TEMP.
TEST_F(SendWorkflow, RunsThatEndEarlyChangeNothingAndStartNothing) {
  enum class Start { kSaved, kSavedChanged, kNew, kNewChanged, kNothingOpen };
  enum class Temp { kSet, kEmpty, kUnset };
  const struct {
    const char* name;
    Start start;
    int answer;
    Temp temp;
    std::vector<std::wstring> calls;
    std::vector<Expected> boxes;
  } cases[] = {
      {"never saved, unchanged", Start::kNew, IDOK, Temp::kSet, kFirstReads,
       {{kNotSaved, L"Error", MB_ICONERROR, false}}},
      {"never saved, changed: no question either", Start::kNewChanged, IDOK, Temp::kSet, kFirstReads,
       {{kNotSaved, L"Error", MB_ICONERROR, false}}},
      {"changed, user cancels", Start::kSavedChanged, IDCANCEL, Temp::kSet, kFirstReads,
       {{kQuestion, L"CorelDRAW", MB_OKCANCEL | MB_ICONQUESTION, false}}},
      {"TEMP empty", Start::kSaved, IDOK, Temp::kEmpty,
       Join(kFirstReads, {L"CurrentDocument", L"FullPath", L"CurrentDocument", L"LeafName"}),
       {{kNoTemp, L"Dropwell", 0, false}}},
      {"TEMP unset", Start::kSaved, IDOK, Temp::kUnset,
       Join(kFirstReads, {L"CurrentDocument", L"FullPath", L"CurrentDocument", L"LeafName"}),
       {{kNoTemp, L"Dropwell", 0, false}}},
      {"no drawing open: an error before any question", Start::kNothingOpen, IDOK, Temp::kSet,
       {L"CurrentDocument"}, {{L"", L"Error", MB_OK | MB_ICONERROR, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Boxes().Reset();
    Boxes().Answer(c.answer);
    TakeCalls();
    DeliveryRecorder run;
    // A null pointer removes the variable, while an empty text leaves it defined without a value;
    // both must end the run with the same message.
    SetEnvironmentVariableW(L"TEMP", c.temp == Temp::kSet ? temp.c_str() : c.temp == Temp::kEmpty ? L"" : nullptr);

    const std::wstring own = docs + L"\\Early.cdr";
    DeleteFileW(own.c_str());
    fake::FakeDocument* document = nullptr;
    switch (c.start) {
      case Start::kSaved: document = &host.OpenSaved(own, kSaved); break;
      case Start::kSavedChanged: document = &host.OpenSaved(own, kSaved); document->Edit(kEdit); break;
      case Start::kNew: document = &host.OpenNew(kSaved); break;
      case Start::kNewChanged: document = &host.OpenNew(kSaved); document->Edit(kEdit); break;
      case Start::kNothingOpen: break;
    }
    // Taken before the run, so the check afterwards shows that an unsaved change is still there in
    // memory.
    const std::string inMemory = document ? document->content : "";

    EXPECT_EQ(Send(), S_OK);
    EXPECT_EQ(host.calls, c.calls);
    ExpectBoxes(c.boxes);
    if (document) {
      EXPECT_TRUE(document->open);
      EXPECT_EQ(document->content, inMemory);
      EXPECT_EQ(host.Active(), document);
      host.Close(*document);
    }
    if (c.start == Start::kSaved || c.start == Start::kSavedChanged) {
      EXPECT_EQ(Read(own), kSaved);
    }
    EXPECT_FALSE(Exists(temp + L"\\Early.cdr"));
    EXPECT_FALSE(Exists(temp + L"\\Graphic1"));
    // That nothing was started can only be shown by waiting for a while, so each row of this kind
    // costs that time.
    EXPECT_TRUE(run.NothingWithin(300));
    EXPECT_EQ(host.OutstandingRefs(), 1);
  }
}

// A failing host call ends the run where it happens, with what came before in
// place, and is shown with the host's own description.
TEST_F(SendWorkflow, AFailingHostCallEndsTheRunWithEarlierEffectsInPlace) {
  // How far the run got, in the order the steps happen. The checks compare with >= and <, so a new
  // value must be put at its place in that order.
  enum Effects { kNothing, kOwnSaved, kCopied, kClosed };
  const struct {
    const char* name;
    std::wstring op;
    // Which call of that name fails, counted from 1. CurrentDocument is asked for before FullPath,
    // IsModified, SaveInPlace and the second FullPath, so the 3rd comes just after the question
    // and the 4th just after the save.
    int nth;
    fake::Failure failure;
    Effects effects;
    std::wstring boxText;
    bool asked = true;  // the failure comes after the save question
  } cases[] = {
      {"first CurrentDocument", L"CurrentDocument", 1, fake::Failure::kErrorWithInfo, kNothing, L"The host refused.",
       false},
      {"no document at the third step", L"CurrentDocument", 3, fake::Failure::kNullResult, kNothing, L""},
      {"IsModified", L"IsModified", 1, fake::Failure::kErrorWithInfo, kNothing, L"The host refused.", false},
      {"SaveInPlace", L"SaveInPlace", 1, fake::Failure::kErrorWithInfo, kNothing, L"The host refused."},
      {"SaveInPlace without description", L"SaveInPlace", 1, fake::Failure::kErrorWithoutInfo, kNothing, L""},
      {"CurrentDocument after the save", L"CurrentDocument", 4, fake::Failure::kErrorWithInfo, kOwnSaved,
       L"The host refused."},
      {"SaveUnderName", L"SaveUnderName", 1, fake::Failure::kErrorWithInfo, kOwnSaved, L"The host refused."},
      {"CloseDrawing", L"CloseDrawing", 1, fake::Failure::kErrorWithInfo, kCopied, L"The host refused."},
      {"OpenDrawing", L"OpenDrawing", 1, fake::Failure::kErrorWithInfo, kClosed, L"The host refused."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A host and a plug-in object for this row alone, so that an armed failure cannot reach
    // another row and all references can be expected back at the end.
    fake::Host failing;
    VGCore::IVGAppPlugin* sender = testing_support::PluginModule::Get().Create();
    ASSERT_EQ(sender->AttachApplication(failing.app()), S_OK);
    Boxes().Reset();
    DeliveryRecorder run;
    const std::wstring own = docs + L"\\Failing.cdr";
    const std::wstring copyOnDisk = temp + L"\\Failing.cdr";
    DeleteFileW(copyOnDisk.c_str());
    fake::FakeDocument& document = failing.OpenSaved(own, kSaved);
    // The edit leads to the save question, which the rows marked `asked` expect to see before the
    // error box.
    document.Edit(kEdit);
    failing.Fail(c.op, c.failure, E_ACCESSDENIED, c.nth);

    EXPECT_EQ(ClickSendByDropwell(sender), S_OK);

    std::vector<Expected> boxes;
    if (c.asked) boxes.push_back({kQuestion, L"CorelDRAW", MB_OKCANCEL | MB_ICONQUESTION, false});
    boxes.push_back({c.boxText, L"Error", MB_OK | MB_ICONERROR, true});
    ExpectBoxes(boxes);
    // From kOwnSaved on, the own file holds the edit, and a later failure does not take it back.
    EXPECT_EQ(Read(own), c.effects >= kOwnSaved ? kSaved + kEdit : kSaved);
    EXPECT_EQ(Exists(copyOnDisk), c.effects >= kCopied);
    EXPECT_EQ(document.open, c.effects < kClosed);
    if (c.effects == kCopied) {
      // When closing fails, the drawing is still open under the name of the copy, because
      // SaveUnderName had already moved it there.
      EXPECT_EQ(document.path, copyOnDisk) << "as the failed step left it";
    }
    EXPECT_EQ(failing.openDocuments().size(), c.effects < kClosed ? 1u : 0u);
    EXPECT_TRUE(run.NothingWithin(300));

    EXPECT_EQ(sender->DetachApplication(), S_OK);
    EXPECT_EQ(sender->Release(), 0u);
    EXPECT_EQ(failing.OutstandingRefs(), 0);
    EXPECT_THAT(failing.unexpected, ::testing::IsEmpty());
    // The thread's error slot can hold a reference of its own. Once it is cleared, a count above
    // zero would mean that someone else kept an error object.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(failing.liveErrorInfos, 0);
  }
}

// The two reads whose status does not count: only the texts are tested.
TEST_F(SendWorkflow, EmptyPathOrNameTextsEndTheRunWithTheirMessage) {
  const struct {
    const char* name;
    std::wstring op;
    int nth;
    fake::Failure failure;
    std::vector<Expected> boxes;
  } cases[] = {
      {"first FullPath fails", L"FullPath", 1, fake::Failure::kErrorWithInfo,
       {{kNotSaved, L"Error", MB_ICONERROR, false}}},
      {"second FullPath empty", L"FullPath", 2, fake::Failure::kNullResult,
       {{kFailToSave, L"Error", MB_ICONERROR, false}}},
      {"LeafName fails", L"LeafName", 1, fake::Failure::kErrorWithInfo,
       {{kFailToSave, L"Error", MB_ICONERROR, false}}},
      {"LeafName empty", L"LeafName", 1, fake::Failure::kNullResult,
       {{kFailToSave, L"Error", MB_ICONERROR, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Host quirky;
    VGCore::IVGAppPlugin* sender = testing_support::PluginModule::Get().Create();
    ASSERT_EQ(sender->AttachApplication(quirky.app()), S_OK);
    Boxes().Reset();
    quirky.OpenSaved(docs + L"\\Quirky.cdr", kSaved);
    // The host reports an error here, yet the run must go on as if the text had been empty: the
    // box expected is the command's own message, not the host's description.
    quirky.Fail(c.op, c.failure, E_FAIL, c.nth);

    EXPECT_EQ(ClickSendByDropwell(sender), S_OK);

    ExpectBoxes(c.boxes);
    EXPECT_FALSE(Exists(temp + L"\\Quirky.cdr"));
    EXPECT_EQ(sender->DetachApplication(), S_OK);
    EXPECT_EQ(sender->Release(), 0u);
    EXPECT_EQ(quirky.OutstandingRefs(), 0);
    // A status nobody looks at can leave its error object in the thread's slot, so it is dropped
    // here while the host it came from still exists.
    SetErrorInfo(0, nullptr);
  }
}

// TEMP too long for the first read's buffer is read again into one of the size
// the first read asked for. Should it have grown in between, what the second
// read leaves is no value either: the run ends as without TEMP.
decltype(&GetEnvironmentVariableW) g_realGetEnvironment = nullptr;
// The value TEMP takes after the next hooked read. While it is empty, GrowingTemp only passes
// calls on.
std::wstring g_grownTemp;

DWORD WINAPI GrowingTemp(LPCWSTR name, LPWSTR buffer, DWORD size) {
  const DWORD result = g_realGetEnvironment(name, buffer, size);
  // The real answer is already taken, so the change shows only in the next read. If TEMP has 300
  // characters, the first read asks for room for 301; by the second read it has 302 and needs 303,
  // so it does not fit again.
  if (!g_grownTemp.empty()) {
    SetEnvironmentVariableW(L"TEMP", g_grownTemp.c_str());
    g_grownTemp += L"\\.";
  }
  return result;
}

TEST_F(SendWorkflow, ATempThatGrowsBetweenItsTwoReadsCountsAsNone) {
  // The hook goes into the import table of the plug-in module, so the reads made by this test
  // program do not pass through it.
  HMODULE module = testing_support::PluginModule::Get().module();
  g_realGetEnvironment = reinterpret_cast<decltype(&GetEnvironmentVariableW)>(testing_support::HookImport(
      module, "kernel32.dll", "GetEnvironmentVariableW", reinterpret_cast<void*>(&GrowingTemp)));
  ASSERT_NE(g_realGetEnvironment, nullptr) << "the plug-in does not read TEMP through its import";
  std::wstring longTemp = temp;
  while (longTemp.size() < 300) longTemp += L"\\.";
  SetEnvironmentVariableW(L"TEMP", longTemp.c_str());
  // Two characters longer than the value in place, and still the same folder, so only the length
  // can make the second read fail.
  g_grownTemp = longTemp + L"\\.";
  const std::wstring own = docs + L"\\Growing.cdr";
  host.OpenSaved(own, kSaved);

  EXPECT_EQ(Send(), S_OK);

  // Put back before the checks: the module is shared with other tests, and an ASSERT that returns
  // early must not leave the hook in it.
  testing_support::HookImport(module, "kernel32.dll", "GetEnvironmentVariableW",
                              reinterpret_cast<void*>(g_realGetEnvironment));
  g_grownTemp.clear();
  ExpectBoxes({{kNoTemp, L"Dropwell", 0, false}});
  EXPECT_FALSE(Exists(temp + L"\\Growing.cdr"));
  EXPECT_TRUE(recorder.NothingWithin(300));
  ASSERT_NE(host.Active(), nullptr);
  EXPECT_EQ(host.Active()->path, own);
}

// TEMP is read into 260 characters, terminator included; a value that does
// not fit is read again into a text allocated for it. The copy is the same
// either way: the one allocation more is what shows where the room ends.
TEST_F(SendWorkflow, ATempOf259CharactersIsReadInPlaceALongerOneIntoATextOfItsOwn) {
  const std::wstring own = docs + L"\\Boundary.cdr";
  // One count for each length, indexed by length - 259, so 259 lands in slot 0 and 260 in slot 1.
  int allocations[2] = {};
  for (size_t length : {259u, 260u}) {
    SCOPED_TRACE(length);
    std::wstring value = temp;
    while (value.size() + 1 < length) value += L"\\.";
    if (value.size() < length) value += L"\\";
    ASSERT_EQ(value.size(), length);
    SetEnvironmentVariableW(L"TEMP", value.c_str());
    host.OpenSaved(own, kSaved);
    // Reset after the drawing is opened, so that only allocations made during the command are
    // compared.
    Allocations::Get().Reset();
    EXPECT_EQ(Send(), S_OK);
    allocations[length - 259] = Allocations::Get().attempts();
    EXPECT_EQ(Read(temp + L"\\Boundary.cdr"), kSaved);
    host.Close(*host.Active());
  }
  // 259 characters and the terminator fill the 260 exactly. One character more needs the second
  // buffer, and nothing else may differ between the two runs.
  EXPECT_EQ(allocations[1], allocations[0] + 1);
}

// The launcher runs last, so when it fails the copy has been written and the own file is open
// again. The command still answers S_OK and shows no box beyond the launcher's own.
TEST_F(SendWorkflow, ALauncherFailureAddsNoMessageOfItsOwnAndTheDrawingIsReopened) {
  const struct {
    const char* name;
    bool keepKey;
    std::vector<Expected> boxes;
  } cases[] = {
      {"delivery application not registered", true, {{kNoSdk, L"Error", MB_ICONERROR, false}}},
      {"no settings key at all", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Boxes().Reset();
    DeliveryRecorder run;
    if (c.keepKey) {
      // The rows build on each other: first only the value goes and the key stays, then the key
      // itself goes.
      registration.RemoveValue();
    } else {
      registration.RemoveKey();
    }
    const std::wstring own = docs + L"\\Unsent.cdr";
    host.OpenSaved(own, kSaved);

    EXPECT_EQ(Send(), S_OK);
    ExpectBoxes(c.boxes);
    EXPECT_EQ(Read(temp + L"\\Unsent.cdr"), kSaved);
    ASSERT_NE(host.Active(), nullptr);
    EXPECT_EQ(host.Active()->path, own);
    EXPECT_TRUE(run.NothingWithin(300));
    host.Close(*host.Active());
  }
}

}  // namespace
