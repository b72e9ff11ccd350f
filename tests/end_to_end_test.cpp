// The plug-in driven exactly as the host drives it, from loading to the last
// Release, with the whole road of one send in between.

#include "testing/allocations.h"
#include "testing/delivery_app.h"
#include "testing/scoped_environment.h"
#include "tests/plugin_fixture.h"

namespace {

using testing_support::Allocations;
using testing_support::DeliveryRecorder;
using testing_support::DeliveryRegistration;
using testing_support::DeliveryRun;
using testing_support::PluginModule;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Starts the plug-in through its attach function against a fake host, then fires what the host
// would fire: a state query, a click on a changed drawing and a click with nothing open. What
// happened is read back from the fake's toolbars, the files on disk, the recorded message boxes
// and the command line that the stub program received. StartSession and EndSession bracket each
// session. The second session runs on the same host object, so it meets the toolbar the first one
// left behind.
constexpr wchar_t kCommand[] = L"Send by Dropwell";

// An unreadable file gives "<missing>" instead of an empty string, so a failed comparison shows
// whether the file was absent or merely empty.
std::string Read(const std::wstring& path) {
  std::string bytes;
  return fake::ReadBytes(path, &bytes) ? bytes : "<missing>";
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::MessageBoxes::Get().Reset();
    Allocations::Get().Reset();
    docs = testing_support::MakeScratchFolder(L"e2e-docs");
    temp = testing_support::MakeScratchFolder(L"e2e-temp");
    // Has to be set before a click, because the test expects the copy in this folder. The
    // savedTemp member is constructed before SetUp runs, so it meets the old value first.
    SetEnvironmentVariableW(L"TEMP", temp.c_str());
    registration.SetPath(testing_support::StubPath());
    host.AddBar(L"Standard", {L"New", L"Open", L"Save", L"Print"});
    host.AddBar(L"Property Bar", {L"Width", L"Height"});
    host.AddBar(L"Status Bar", {});
    host.AddBar(L"Toolbox", {L"Pick", L"Shape", L"Text"});
  }

  void TearDown() override {
    // Drops the thread's COM error object, which would otherwise outlive this test and be seen by
    // the next one.
    SetErrorInfo(0, nullptr);
  }

  // One host session: load, attach, activate; returns the object the host owns.
  VGCore::IVGAppPlugin* StartSession() {
    VGCore::IVGAppPlugin* plugin = nullptr;
    EXPECT_EQ(PluginModule::Get().attach()(&plugin), 256u);
    EXPECT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->AttachApplication(host.app()), S_OK);
    EXPECT_EQ(plugin->Activate(), S_OK);
    return plugin;
  }

  void EndSession(VGCore::IVGAppPlugin* plugin) {
    // The order matters: Deactivate ends the subscription, and DetachApplication gives back the
    // application, so the reference count can reach zero only after both.
    EXPECT_EQ(plugin->Deactivate(), S_OK);
    EXPECT_EQ(host.sink, nullptr) << "the subscription ended";
    EXPECT_THAT(host.registered, IsEmpty());
    EXPECT_EQ(plugin->DetachApplication(), S_OK);
    EXPECT_EQ(host.OutstandingRefs(), 0);
    EXPECT_EQ(plugin->Release(), 0u) << "the host's last Release destroys the object";
  }

  fake::Host host;
  testing_support::ScopedEnvironment savedTemp{L"TEMP"};
  std::wstring docs, temp;
  DeliveryRegistration registration;
};

TEST_F(EndToEnd, ASessionFromTheButtonToTheDeliveryApplication) {
  VGCore::IVGAppPlugin* plugin = StartSession();
  EXPECT_THAT(host.registered, ElementsAre(kCommand));
  ASSERT_EQ(host.sink, static_cast<IDispatch*>(plugin));
  fake::FakeBar* standard = host.Bar(L"Standard");
  // Four controls from SetUp plus the one that activation added; the new one is expected last.
  ASSERT_EQ(standard->controls.size(), 5u);
  EXPECT_EQ(standard->controls.back()->label, kCommand);
  EXPECT_EQ(standard->controls.back()->icon, host.installFolder + L"Plugins\\DwlApp.ico");
  EXPECT_THAT(testing_support::MessageBoxes::Get().shown(), IsEmpty());

  // The host refreshes its interface: our command is enabled, another is left alone.
  VARIANT_BOOL ours = VARIANT_FALSE, theirs = 0x55;
  // 0x55 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so any write to the other command's
  // answer would show. Ours starts as false, so true must have been written.
  EXPECT_EQ(host.FireStateQuery(kCommand, &ours), S_OK);
  EXPECT_EQ(host.FireStateQuery(L"Export to PDF", &theirs), S_OK);
  EXPECT_EQ(ours, VARIANT_TRUE);
  EXPECT_EQ(theirs, 0x55);

  // The user edits a saved drawing, clicks the button and agrees to save.
  const std::wstring own = docs + L"\\Harbour poster.cdr";
  fake::FakeDocument& drawing = host.OpenSaved(own, "harbour, first draft");
  drawing.Edit(", with boats");
  // The answer and the recorder must both be in place before the click: the question is asked
  // inside that call, and the stub may start before it returns.
  testing_support::MessageBoxes::Get().Answer(IDOK);
  DeliveryRecorder recorder;
  host.calls.clear();
  EXPECT_EQ(host.FireCommandInvoked(kCommand), S_OK);

  const std::wstring copy = temp + L"\\Harbour poster.cdr";
  // Both files hold the edit, so the drawing was saved before it was copied; the active document
  // is still the user's own, not the copy.
  EXPECT_EQ(Read(own), "harbour, first draft, with boats");
  EXPECT_EQ(Read(copy), "harbour, first draft, with boats");
  ASSERT_NE(host.Active(), nullptr);
  EXPECT_EQ(host.Active()->path, own);
  DeliveryRun run;
  ASSERT_TRUE(recorder.Wait(&run));
  // Compared as a whole, so option order, quoting and the trailing space all count. The copy's
  // name contains a space, which is why its quotes matter.
  EXPECT_EQ(run.commandLine, L"\"" + testing_support::StubPath() +
                                 L"\" -k 0000000000000000000000000000000000000000 -v 1.2.2 -a CorelDRAW-1.2.2"
                                 L" -f \"" + copy + L"\" -s 5 ");
  ASSERT_EQ(testing_support::MessageBoxes::Get().shown().size(), 1u) << "only the save question";
  EXPECT_EQ(testing_support::MessageBoxes::Get().shown()[0].caption, L"CorelDRAW");

  // With nothing open the click costs one empty "Error" box and nothing else.
  host.Close(*host.Active());
  // Without this the save question from the first click would still be counted, giving two boxes
  // instead of one.
  testing_support::MessageBoxes::Get().Reset();
  EXPECT_EQ(host.FireCommandInvoked(kCommand), S_OK);
  ASSERT_EQ(testing_support::MessageBoxes::Get().shown().size(), 1u);
  EXPECT_EQ(testing_support::MessageBoxes::Get().shown()[0].caption, L"Error");
  EXPECT_EQ(testing_support::MessageBoxes::Get().shown()[0].ansiText, "");

  EndSession(plugin);
  EXPECT_EQ(standard->controls.back()->label, kCommand) << "the button stays";
  EXPECT_THAT(host.unexpected, IsEmpty());
  // Checked only after the last Release, when the object can no longer be holding a string
  // legitimately.
  EXPECT_THAT(Allocations::Get().liveBstrs(), IsEmpty()) << "a BSTR was not freed";
  EXPECT_EQ(Allocations::Get().strayFrees(), 0);
  EXPECT_EQ(host.liveErrorInfos, 0);

  // The next start of the host finds that button by its label and adds none.
  host.calls.clear();
  VGCore::IVGAppPlugin* again = StartSession();
  for (const std::wstring& call : host.calls) EXPECT_EQ(call.find(L"AddButton"), std::wstring::npos);
  EXPECT_EQ(standard->controls.size(), 5u);
  EndSession(again);
}

}  // namespace
