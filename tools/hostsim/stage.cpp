// The session's world: the fake host as a user has it, the drawing, the
// delivery application's registration, TEMP, and what should happen.

#include "send/message_ids.h"
#include "testing/plugin_module.h"
#include "tools/hostsim/registration.h"
#include "tools/hostsim/boxes.h"
#include "tools/hostsim/session.h"
#include "tools/hostsim/trace.h"

namespace hostsim {
namespace {

const std::string kUserEdit = "\nedit: lighthouse moved 12 mm left; title kerning tightened\n";
constexpr wchar_t kIconFile[] = L"DwlApp.ico";

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

void Session::Setup() {
  Print(std::wstring(L"hostsim: one user session of the drawing host, played ") +
        (options.window ? L"in a real window on the fake host" : L"on the fake host"));
  Section(L"session");
  Print(L"   plug-in:        " + options.plugin);
  wchar_t language[LOCALE_NAME_MAX_LENGTH] = L"";
  LCIDToLocaleName(MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT), language, LOCALE_NAME_MAX_LENGTH, 0);
  Print(std::wstring(L"   user language:  ") + language + (options.window ? L", display scale " + std::to_wstring(options.scale * 100) + L"%" : L""));
  Print(L"   drawing:        " + options.drawing + (options.neverSaved ? L" (its bytes, as a new drawing)" : L""));
  std::wstring user = options.changed ? L"has edited the drawing" : L"has not edited it";
  user += std::wstring(L", answers ") + (options.cancel ? L"Cancel" : L"OK") + L" to the save question";
  if (options.clickAgain) user += L", clicks the button again while it is open";
  if (options.closeHost) user += L", closes the host window while it is open";
  Print(L"   user:           " + user);

  if (!fake::ReadBytes(options.drawing, &original)) {
    judge.Fatal(L"cannot read the drawing " + options.drawing);
    return;
  }

  // Host: the four bars the plug-in scans, as a user has them.
  const struct {
    const wchar_t* name;
    std::vector<std::wstring> labels;
  } bars[] = {
      {L"Standard",
       {L"New", L"Open", L"Save", L"Print", L"Cut", L"Copy", L"Paste", L"Undo", L"Redo", L"Import", L"Export",
        L"Zoom Levels"}},
      {L"Property Bar", {L"Paper Type", L"Portrait", L"Landscape", L"Units", L"Nudge Distance"}},
      {L"Status Bar", {L"Cursor Position", L"Object Information", L"Fill", L"Outline"}},
      {L"Toolbox",
       {L"Pick", L"Shape", L"Crop", L"Zoom", L"Freehand", L"Rectangle", L"Ellipse", L"Polygon", L"Text",
        L"Interactive Fill", L"Eyedropper"}},
  };
  for (const auto& bar : bars) {
    host.AddBar(bar.name, bar.labels);
    barSizes.push_back({bar.name, bar.labels.size()});
  }
  if (options.installFolderGiven) {
    host.installFolder = options.installFolder;
  } else if (options.window && !MakeInstallFolder()) {
    return;
  }
  Print(L"   install folder: " + host.installFolder);

  // The drawing open in the host, as the user left it.
  if (options.neverSaved) {
    document = &host.OpenNew(original);
  } else {
    document = &host.NewDocument(options.drawing, original);
    host.Activate(*document);
  }
  if (options.changed) document->Edit(kUserEdit);
  leaf = options.neverSaved ? document->title : fake::LeafOf(options.drawing);
  Print(L"   open document:  " + (options.neverSaved ? document->title + L" (never saved)" : options.drawing) + L", " +
        Bytes(document->content.size()) + (options.changed ? L", modified" : L", unmodified"));

  // Delivery application.
  if (options.unregistered) {
    RegistrationSnapshot::RemoveValue();
    m_settingsKey = RegistrationSnapshot::KeyExists();
    Print(std::wstring(L"   delivery app:   not registered (HKCU\\") + kSettingsKey +
          (m_settingsKey ? L" has no DwlApp value)" : L" does not exist)"));
  } else {
    if (!Exists(options.delivery)) {
      judge.Fatal(L"the delivery application " + options.delivery + L" does not exist");
      return;
    }
    if (!RegistrationSnapshot::Register(options.delivery)) {
      judge.Fatal(L"cannot register the delivery application in HKCU");
      return;
    }
    Print(std::wstring(L"   delivery app:   ") + options.delivery + L" (HKCU\\" + kSettingsKey + L"\\" + kAppValue +
          L", for this session)");
  }

  // A TEMP of the session's own, so no earlier copy can pass for this one's.
  temp = testing_support::MakeScratchFolder(L"hostsim-temp");
  wchar_t old[4096];
  const DWORD length = GetEnvironmentVariableW(L"TEMP", old, ARRAYSIZE(old));
  m_hadTemp = length > 0 && length < ARRAYSIZE(old);
  if (m_hadTemp) m_oldTemp = old;
  if (options.noTemp) {
    SetEnvironmentVariableW(L"TEMP", nullptr);
    Print(L"   TEMP:           unset");
  } else {
    SetEnvironmentVariableW(L"TEMP", temp.c_str());
    Print(L"   TEMP:           " + temp);
  }
  Expectations();
}

void Session::RestoreTemp() { SetEnvironmentVariableW(L"TEMP", m_hadTemp ? m_oldTemp.c_str() : nullptr); }

// A window's button shows its icon from the file the plug-in names, under the
// host's install folder: a fresh folder holding the icon the kits install.
bool Session::MakeInstallFolder() {
  const std::wstring folder = testing_support::MakeScratchFolder(L"hostsim-install") + L"\\";
  const std::wstring icon = testing_support::ProgramFolder() + kIconFile;
  if (!CreateDirectoryW((folder + L"Plugins").c_str(), nullptr) ||
      !CopyFileW(icon.c_str(), (folder + L"Plugins\\" + kIconFile).c_str(), TRUE)) {
    judge.Fatal(L"cannot put " + icon + L" into an install folder's Plugins folder");
    return false;
  }
  host.installFolder = folder;
  return true;
}

void Session::Expectations() {
  const bool asked = options.changed && !options.neverSaved;
  const auto text = [this](UINT id) { return PluginText(options.plugin, id); };
  const ExpectedBox question = {text(IDS_SAVE_QUESTION_CAPTION), text(IDS_SAVE_QUESTION), MB_OKCANCEL | MB_ICONQUESTION};
  // A second click runs a whole send of its own, with its own question.
  const int sends = options.clickAgain ? 2 : 1;
  if (options.neverSaved) {
    outcome = Outcome::kNotSaved;
    boxes = {{text(IDS_ERROR_CAPTION), text(IDS_NOT_SAVED), MB_ICONERROR}};
  } else if (options.closeHost) {
    // The host quits while the question is open: nothing happens after it.
    outcome = Outcome::kHostQuit;
    boxes = {question};
  } else if (asked && options.cancel) {
    outcome = Outcome::kCancelled;
    boxes.assign(sends, question);
  } else {
    // The second send runs inside the first one's question, to its end.
    if (asked) boxes.assign(sends, question);
    savedInPlace = asked;
    std::vector<ExpectedBox> tail;
    if (options.noTemp) {
      outcome = Outcome::kNoTemp;
      tail = {{text(IDS_DROPWELL_CAPTION), text(IDS_NO_TEMP), MB_OK}};
    } else if (options.unregistered) {
      outcome = Outcome::kCopiedNotDelivered;
      // The plug-in only speaks up when the settings key is there without the value.
      if (m_settingsKey) tail = {{text(IDS_ERROR_CAPTION), text(IDS_NO_DELIVERY_APP), MB_ICONERROR}};
    } else {
      outcome = Outcome::kDelivered;
      launches = sends;
    }
    for (int i = 0; i < sends; ++i) boxes.insert(boxes.end(), tail.begin(), tail.end());
  }
}

}  // namespace hostsim
