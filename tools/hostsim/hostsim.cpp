// The host simulator: loads a plug-in the way the drawing host does, plays one
// user session on the fake host with file-backed drawings, prints what the
// plug-in did, and judges whether the session went as its options say.
//
// Exit codes: 0 the session went as expected, 1 it did not, 2 bad options,
// 3 the process crashed.

#include <windows.h>

#include <oleauto.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "testing/allocations.h"
#include "testing/delivery_app.h"
#include "testing/fake_host.h"
#include "testing/message_boxes.h"
#include "testing/plugin_module.h"

namespace {

using testing_support::Box;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCrashed = 3;

// Serves as the command's name in events and as the label expected on the button.
constexpr wchar_t kCommand[] = L"Send by Dropwell";
constexpr wchar_t kSettingsKey[] = L"Software\\Dropwell\\Settings";
// Kept apart from the settings key because creating that key also creates a missing parent, and
// each must be removed only if it was absent before.
constexpr wchar_t kParentKey[] = L"Software\\Dropwell";
constexpr wchar_t kAppValue[] = L"DwlApp";
// Activate appends this to the install folder without a separator, so the folder has to end with
// one.
constexpr wchar_t kIconFile[] = L"Plugins\\DwlApp.ico";
const std::string kUserEdit = "\nedit: lighthouse moved 12 mm left; title kerning tightened\n";

// The box texts are compared character by character with what the plug-in shows, line breaks
// included. A changed wording on either side fails the session.
constexpr wchar_t kQuestion[] =
    L"You must save this document before sending it.\n\nDo you want to save and send it now?";
constexpr wchar_t kNotSaved[] = L"The new document is not saved, please save it first.";
constexpr wchar_t kNoTemp[] = L"Unable to find temp environment variables. Closing the Dropwell application.";
constexpr wchar_t kNoDelivery[] = L"Dropwell SDK is not existent, please reinstall it first.";

// ------------------------------------------------------------------ output

std::string ToUtf8(const std::wstring& text) {
  // WideCharToMultiByte rejects a length of zero, so empty text is answered here.
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  // The first call only measures. With an explicit length no terminator is counted, and a failure
  // gives 0 and thus an empty string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string bytes(size > 0 ? size : 0, '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), length, &bytes[0], size, nullptr, nullptr);
  return bytes;
}

// A console gets UTF-16 as is; a pipe or file gets UTF-8, whatever the code page.
void Print(const std::wstring& line) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  // A process without standard output has no usable handle; the line is then dropped.
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  const std::wstring text = line + L"\n";
  DWORD mode = 0;
  DWORD written = 0;
  // GetConsoleMode succeeds only on a console handle, which is how a console is told from a pipe
  // or file.
  if (GetConsoleMode(out, &mode)) {
    WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  } else {
    const std::string bytes = ToUtf8(text);
    WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
}

void Section(const std::wstring& title) { Print(L"\n-- " + title); }

std::wstring Hex(unsigned long value) {
  wchar_t buffer[16];
  // Eight digits with leading zeros, as result codes are usually written; 5 becomes 0x00000005.
  swprintf(buffer, 16, L"0x%08lX", value);
  return buffer;
}

// Other success codes, such as S_FALSE, are printed as numbers so that they stand out from S_OK.
std::wstring Status(HRESULT hr) { return hr == S_OK ? L"S_OK" : Hex(static_cast<unsigned long>(hr)); }

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// The first four characters, and never the whole key however short it is.
std::wstring MaskKey(const std::wstring& key) { return key.substr(0, key.size() > 4 ? 4 : 0) + L"\u2026"; }

// Box text on indented lines, so a multi-line message reads as one.
void PrintBoxText(const std::wstring& text) {
  // Splits at line feeds and keeps empty lines: two paragraphs with a blank line between them
  // print as three lines. Empty text still prints one line.
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(L'\n', start);
    Print(L"     | " + text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
}

// Called for an exception that nothing handled. It prints the failure line and ends the process
// itself, so no value is returned and the exit code is the one for crashes.
LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  wchar_t address[32];
  // Widening through ULONG_PTR lets one format serve both 32-bit and 64-bit addresses.
  swprintf(address, 32, L"0x%llX", static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(record.ExceptionAddress)));
  Print(L"hostsim: session FAILED: crashed with exception " + Hex(record.ExceptionCode) + L" at " + address);
  ExitProcess(kExitCrashed);
}

// ----------------------------------------------------------------- options

struct Options {
  // Empty until ParseOptions puts in the default or the full path.
  std::wstring plugin;
  std::wstring drawing;
  // Stays empty with --unregistered; otherwise ParseOptions fills it in.
  std::wstring delivery;
  std::wstring installFolder;
  // Tells an install folder given as empty text from one that was not given, which leaves the fake
  // host's own.
  bool installFolderGiven = false;
  bool changed = false;
  bool neverSaved = false;
  // Applies to whichever box offers a choice, not only to the save question.
  bool cancel = false;
  bool noTemp = false;
  bool unregistered = false;
  bool help = false;
};

constexpr wchar_t kUsage[] =
    L"usage: hostsim --drawing PATH [options]\n"
    L"  --plugin PATH          the plug-in to load (default: DropwellSend.cpg beside hostsim)\n"
    L"  --drawing PATH         the drawing file the user has open (with --never-saved: its bytes)\n"
    L"  --changed              the user edited the drawing since it was last saved\n"
    L"  --never-saved          the drawing is a new one that was never saved\n"
    L"  --answer ok|cancel     the user's answer to the save question (default: ok)\n"
    L"  --no-temp              TEMP is unset for the plug-in\n"
    L"  --unregistered         the delivery application is not registered\n"
    L"  --delivery PATH        the delivery application to register for this session\n"
    L"                         (default: dwl-stub.exe beside hostsim)\n"
    L"  --install-folder TEXT  the host's install folder (default: the fake host's)";

// Makes a path absolute against the current folder; the file need not exist.
std::wstring FullPath(const std::wstring& path) {
  wchar_t buffer[MAX_PATH * 4];
  const DWORD length = GetFullPathNameW(path.c_str(), ARRAYSIZE(buffer), buffer, nullptr);
  // The call returns 0 on failure and the needed size when the buffer is too small. In both cases
  // the path is handed back unchanged.
  return length > 0 && length < ARRAYSIZE(buffer) ? std::wstring(buffer, length) : path;
}

// Empty when the options make sense, otherwise why not.
std::wstring ParseOptions(int argc, wchar_t** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::wstring name = argv[i];
    // Names the options followed by a value, so that one test covers them all and each ++i below
    // stays inside argv. A new option with a value has to be added here too.
    const bool takesValue = name == L"--plugin" || name == L"--drawing" || name == L"--answer" ||
                            name == L"--delivery" || name == L"--install-folder";
    if (takesValue && i + 1 >= argc) return name + L" needs a value";
    if (name == L"--plugin") {
      options->plugin = argv[++i];
    } else if (name == L"--drawing") {
      options->drawing = argv[++i];
    } else if (name == L"--delivery") {
      options->delivery = argv[++i];
    } else if (name == L"--install-folder") {
      options->installFolder = argv[++i];
      options->installFolderGiven = true;
    } else if (name == L"--answer") {
      const std::wstring answer = argv[++i];
      if (answer != L"ok" && answer != L"cancel") return L"--answer takes ok or cancel, not " + Quoted(answer);
      // A repeated option overrides the earlier one: "--answer cancel --answer ok" answers OK.
      options->cancel = answer == L"cancel";
    } else if (name == L"--changed") {
      options->changed = true;
    } else if (name == L"--never-saved") {
      options->neverSaved = true;
    } else if (name == L"--no-temp") {
      options->noTemp = true;
    } else if (name == L"--unregistered") {
      options->unregistered = true;
    } else if (name == L"--help" || name == L"-h") {
      options->help = true;
    } else {
      return L"unknown option " + Quoted(name);
    }
  }
  // Help needs no drawing, so it returns before the checks on the options as a whole.
  if (options->help) return {};
  if (options->drawing.empty()) return L"no drawing: pass --drawing PATH";
  // Has to run before the default is filled in below, as `delivery` would then no longer show what
  // the user passed.
  if (options->unregistered && !options->delivery.empty())
    return L"--unregistered and --delivery contradict each other";
  options->plugin = options->plugin.empty() ? testing_support::ProgramFolder() + L"DropwellSend.cpg"
                                            : FullPath(options->plugin);
  // Made absolute because the session later compares it with the path of the document the plug-in
  // reopens.
  options->drawing = FullPath(options->drawing);
  if (!options->unregistered) {
    options->delivery = options->delivery.empty() ? testing_support::ProgramFolder() + L"dwl-stub.exe"
                                                  : FullPath(options->delivery);
  }
  return {};
}

// ---------------------------------------------------------------- registry

// The delivery application's registration as it was before the session; put
// back as it was afterwards.
class RegistrationSnapshot {
 public:
  // Reads three facts separately: whether the parent key, the settings key and the value exist.
  // The destructor needs each one to undo no more than the session did.
  RegistrationSnapshot() {
    HKEY key = nullptr;
    m_parentExisted = RegOpenKeyExW(HKEY_CURRENT_USER, kParentKey, 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (key) RegCloseKey(key);
    key = nullptr;
    // Without the key there is no value either, and the members keep their defaults.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    m_keyExisted = true;
    DWORD size = 0;
    // The first query yields the type and size, the second the bytes. The value counts as present
    // only if both succeed.
    if (RegQueryValueExW(key, kAppValue, nullptr, &m_type, nullptr, &size) == ERROR_SUCCESS) {
      m_data.resize(size);
      m_valueExisted = RegQueryValueExW(key, kAppValue, nullptr, &m_type, m_data.data(), &size) == ERROR_SUCCESS;
      // Cut to the size the second query reported, so that exactly those bytes are written back.
      m_data.resize(size);
    }
    RegCloseKey(key);
  }

  ~RegistrationSnapshot() {
    // Writing the old value is enough here: the keys existed before, and Set would create them
    // again if they were gone.
    if (m_valueExisted) {
      Set(m_type, m_data.data(), static_cast<DWORD>(m_data.size()));
      return;
    }
    RemoveValue();
    // The child goes before the parent, because RegDeleteKeyW refuses a key that still has
    // subkeys. Keys that existed earlier stay, even if empty.
    if (!m_keyExisted) RegDeleteKeyW(HKEY_CURRENT_USER, kSettingsKey);
    if (!m_parentExisted) RegDeleteKeyW(HKEY_CURRENT_USER, kParentKey);
  }

  // A copy would restore the registration a second time when it is destroyed.
  RegistrationSnapshot(const RegistrationSnapshot&) = delete;
  RegistrationSnapshot& operator=(const RegistrationSnapshot&) = delete;

  // Writes the value, creating the key and its parent where needed. Both the session's own
  // registration and the restoration go through here, so type and bytes are passed through as
  // given.
  static bool Set(DWORD type, const BYTE* data, DWORD bytes) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
      return false;
    const bool set = RegSetValueExW(key, kAppValue, 0, type, data, bytes) == ERROR_SUCCESS;
    RegCloseKey(key);
    return set;
  }

  static bool Register(const std::wstring& exe) {
    // The size is in bytes and includes the terminator, as REG_SZ asks: a path of 8 characters
    // takes (8 + 1) * 2 = 18.
    return Set(REG_SZ, reinterpret_cast<const BYTE*>(exe.c_str()),
               static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t)));
  }

  // Deletes only the value and leaves the key, since whether the key exists decides which box
  // Setup expects. A missing key or value is no error.
  static void RemoveValue() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, kAppValue);
    RegCloseKey(key);
  }

  // Asked after RemoveValue, to tell a key without the value from no key at all.
  static bool KeyExists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

 private:
  bool m_parentExisted = false;
  bool m_keyExisted = false;
  bool m_valueExisted = false;
  // Type and raw bytes are kept together, so a value that is not a string comes back as it was.
  DWORD m_type = REG_NONE;
  std::vector<BYTE> m_data;
};

// ------------------------------------------------------------------- files

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

struct FileEntry {
  std::wstring name;
  unsigned long long size;
};

// Returns only direct children that are files. An empty list can also mean that the folder could
// not be searched.
std::vector<FileEntry> FilesIn(const std::wstring& folder) {
  std::vector<FileEntry> files;
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  // FindFirstFileW reports failure with this value rather than null, and there is then no search
  // to close.
  if (find == INVALID_HANDLE_VALUE) return files;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    // Joins two 32-bit halves; widening the high one first keeps the shift by 32 defined.
    files.push_back({data.cFileName, (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow});
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return files;
}

std::wstring Bytes(size_t count) { return std::to_wstring(count) + (count == 1 ? L" byte" : L" bytes"); }

// ---------------------------------------------------------------- the user

// How a user answers a box: OK to a lone OK, the session's answer otherwise.
int Answer(UINT flags, bool cancel) {
  // The mask removes icon, default-button and modality bits, leaving only the set of buttons.
  switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL: return cancel ? IDCANCEL : IDOK;
    // This box has no Cancel button, so a cancelling user clicks No.
    case MB_YESNO: return cancel ? IDNO : IDYES;
    case MB_YESNOCANCEL: return cancel ? IDCANCEL : IDYES;
    case MB_RETRYCANCEL: return cancel ? IDCANCEL : IDRETRY;
    // Abort is the cancelling choice here. Without cancel the user retries, as with Retry/Cancel.
    case MB_ABORTRETRYIGNORE: return cancel ? IDABORT : IDRETRY;
    case MB_CANCELTRYCONTINUE: return cancel ? IDCANCEL : IDCONTINUE;
    // Reached by MB_OK and by button sets not listed above; `cancel` has no effect on them.
    default: return IDOK;
  }
}

// Names the buttons for the trace; a set that is not listed prints as its masked number.
std::wstring ButtonsOf(UINT flags) {
  switch (flags & MB_TYPEMASK) {
    case MB_OK: return L"OK";
    case MB_OKCANCEL: return L"OK/Cancel";
    case MB_ABORTRETRYIGNORE: return L"Abort/Retry/Ignore";
    case MB_YESNOCANCEL: return L"Yes/No/Cancel";
    case MB_YESNO: return L"Yes/No";
    case MB_RETRYCANCEL: return L"Retry/Cancel";
    case MB_CANCELTRYCONTINUE: return L"Cancel/Try Again/Continue";
    default: return L"buttons " + Hex(flags & MB_TYPEMASK);
  }
}

std::wstring IconOf(UINT flags) {
  switch (flags & MB_ICONMASK) {
    case 0: return L"no icon";
    case MB_ICONERROR: return L"error icon";
    case MB_ICONQUESTION: return L"question icon";
    case MB_ICONWARNING: return L"warning icon";
    case MB_ICONINFORMATION: return L"information icon";
    default: return L"icon " + Hex(flags & MB_ICONMASK);
  }
}

// Covers each value that Answer can return; other numbers are printed as they are.
std::wstring AnswerName(int answer) {
  switch (answer) {
    case IDOK: return L"OK";
    case IDCANCEL: return L"Cancel";
    case IDYES: return L"Yes";
    case IDNO: return L"No";
    case IDRETRY: return L"Retry";
    case IDABORT: return L"Abort";
    case IDCONTINUE: return L"Continue";
    default: return std::to_wstring(answer);
  }
}

// --------------------------------------------------------------- the session

// Where the send should end, from the options.
enum class Outcome { kNotSaved, kCancelled, kNoTemp, kCopiedNotDelivered, kDelivered };

// Holds both a predicted box and one that was shown, so the two lists can be compared field by
// field.
struct ExpectedBox {
  std::wstring caption;
  std::wstring text;
  UINT flags;
};

// Plays the steps in order on one fake host. Setup works out from the options how the session
// should end, the later steps drive the plug-in and record checks, and Verdict turns those into
// the exit code. A failed check does not end the session; only Fatal does, after which Run skips
// the steps that are left.
class Session {
 public:
  explicit Session(const Options& options) : m_options(options) {}

  int Run() {
    Setup();
    if (!m_stopped) Load();
    if (!m_stopped) Activate();
    if (!m_stopped) QueryState();
    if (!m_stopped) Send();
    if (!m_stopped) Finish();
    // Finish leaves both m_plugin and m_module null, so this cleans up only after an early stop.
    // The object must be released before the library that holds its code is unloaded.
    if (m_plugin) {
      if (m_attached) m_plugin->DetachApplication();
      m_plugin->Release();
    }
    if (m_module) FreeLibrary(m_module);
    return Verdict();
  }

 private:
  // ------------------------------------------------------------- checks

  // `what` says what a good session does.
  bool Expect(bool ok, const std::wstring& what) {
    // A passed check prints as a statement, a failed one as what was expected. The result is
    // returned so that a caller can make further checks depend on it.
    m_checks.push_back({ok, ok ? what : L"expected: " + what});
    return ok;
  }

  // The session cannot go on; what was found so far still counts.
  void Fatal(const std::wstring& why) {
    m_checks.push_back({false, why});
    // Run tests this flag between steps, so the current step must still return by itself after
    // calling Fatal.
    m_stopped = true;
    Print(L"   stopped: " + why);
  }

  // A step the rest of the session needs.
  bool Require(bool ok, const std::wstring& what, const std::wstring& whyNot) {
    // Differs from Expect in that a failure gives its own reason and stops the session. Callers
    // return when it gives false, because what follows would use a null module, function or
    // object.
    if (ok) {
      m_checks.push_back({true, what});
    } else {
      Fatal(whyNot);
    }
    return ok;
  }

  // Prints all checks and repeats the failed ones in the last line, so that line alone tells what
  // went wrong.
  int Verdict() {
    Section(L"checks");
    std::wstring failures;
    for (const auto& check : m_checks) {
      Print(std::wstring(check.ok ? L"   ok    " : L"   FAIL  ") + check.what);
      if (!check.ok) failures += (failures.empty() ? L"" : L"; ") + check.what;
    }
    Print(L"");
    // Each failed check has added its text, so an empty string means none failed.
    if (failures.empty()) {
      Print(L"hostsim: session OK");
      return kExitOk;
    }
    Print(L"hostsim: session FAILED: " + failures);
    return kExitFailed;
  }

  // --------------------------------------------------------- trace helpers

  // Host calls logged since the last print.
  void PrintNewCalls() {
    // m_printed is an index into the log and moves on past what was shown; the calls themselves
    // stay for later checks.
    for (; m_printed < m_host.calls.size(); ++m_printed) Print(L"   host: " + m_host.calls[m_printed]);
  }

  // Empties the log for the next step. The index has to go back to 0 with it, or the next calls
  // would be skipped when printing.
  void TakeCalls() {
    m_host.calls.clear();
    m_printed = 0;
  }

  // Runs while the plug-in waits for its box to return. Host calls made so far are printed first,
  // so the trace shows them ahead of the box they led up to.
  int OnBox(const Box& box) {
    PrintNewCalls();
    const int answer = Answer(box.flags, m_options.cancel);
    Print(L"   message box " + Quoted(box.caption) + L" [" + ButtonsOf(box.flags) + L", " + IconOf(box.flags) +
          (box.ansi ? L", ANSI" : L"") + (box.owned ? L", owned" : L"") + L"]");
    PrintBoxText(box.text);
    Print(L"     -> the user clicks " + AnswerName(answer));
    // This goes back to the plug-in as the result of its message box.
    return answer;
  }

  // ---------------------------------------------------------------- steps

  void Setup() {
    Print(L"hostsim: one user session of the drawing host, played on the fake host");
    Section(L"session");
    Print(L"   plug-in:        " + m_options.plugin);
    Print(L"   drawing:        " + m_options.drawing + (m_options.neverSaved ? L" (its bytes, as a new drawing)" : L""));
    Print(std::wstring(L"   user:           ") + (m_options.changed ? L"has edited the drawing" : L"has not edited it") +
          L", answers " + (m_options.cancel ? L"Cancel" : L"OK") + L" to the save question");

    // These bytes are both the document's first content and the reference for an untouched file
    // later.
    if (!fake::ReadBytes(m_options.drawing, &m_original)) {
      Fatal(L"cannot read the drawing " + m_options.drawing);
      return;
    }

    // Host: the four bars the plug-in scans, as a user has them.
    const struct {
      const wchar_t* name;
      std::vector<std::wstring> labels;
    } bars[] = {
        {L"Standard", {L"New", L"Open", L"Save", L"Print", L"Cut", L"Copy", L"Paste", L"Undo", L"Redo", L"Import",
                       L"Export", L"Zoom Levels"}},
        {L"Property Bar", {L"Paper Type", L"Portrait", L"Landscape", L"Units", L"Nudge Distance"}},
        {L"Status Bar", {L"Cursor Position", L"Object Information", L"Fill", L"Outline"}},
        {L"Toolbox", {L"Pick", L"Shape", L"Crop", L"Zoom", L"Freehand", L"Rectangle", L"Ellipse", L"Polygon",
                      L"Text", L"Interactive Fill", L"Eyedropper"}},
    };
    for (const auto& bar : bars) {
      m_host.AddBar(bar.name, bar.labels);
      // Sizes as they are before the plug-in adds its button. Activate also walks this list to
      // find the bars.
      m_barSizes.push_back({bar.name, bar.labels.size()});
    }
    if (m_options.installFolderGiven) m_host.installFolder = m_options.installFolder;
    Print(L"   install folder: " + m_host.installFolder);

    // The drawing open in the host, as the user left it.
    if (m_options.neverSaved) {
      m_document = &m_host.OpenNew(m_original);
    } else {
      // A drawing with a path is created with that path and then made active in a separate call.
      m_document = &m_host.NewDocument(m_options.drawing, m_original);
      m_host.Activate(*m_document);
    }
    // Edited after the document got its bytes and only in memory, so document and file differ
    // until the plug-in saves.
    if (m_options.changed) m_document->Edit(kUserEdit);
    // The name under which Send looks for the copy in TEMP.
    m_leaf = m_options.neverSaved ? m_document->title : fake::LeafOf(m_options.drawing);
    Print(L"   open document:  " + (m_options.neverSaved ? m_document->title + L" (never saved)" : m_options.drawing) +
          L", " + Bytes(m_document->content.size()) + (m_options.changed ? L", modified" : L", unmodified"));

    // Delivery application.
    if (m_options.unregistered) {
      RegistrationSnapshot::RemoveValue();
      // Asked only once the value is gone. A key without the value should bring up an error box;
      // no key should bring up none.
      m_settingsKey = RegistrationSnapshot::KeyExists();
      Print(std::wstring(L"   delivery app:   not registered (HKCU\\") + kSettingsKey +
            (m_settingsKey ? L" has no DwlApp value)" : L" does not exist)"));
    } else {
      if (!Exists(m_options.delivery)) {
        Fatal(L"the delivery application " + m_options.delivery + L" does not exist");
        return;
      }
      if (!RegistrationSnapshot::Register(m_options.delivery)) {
        Fatal(L"cannot register the delivery application in HKCU");
        return;
      }
      Print(std::wstring(L"   delivery app:   ") + m_options.delivery + L" (HKCU\\" + kSettingsKey + L"\\" +
            kAppValue + L", for this session)");
    }

    // A TEMP of the session's own, so no earlier copy can pass for this one's.
    m_temp = testing_support::MakeScratchFolder(L"hostsim-temp");
    wchar_t old[4096];
    const DWORD length = GetEnvironmentVariableW(L"TEMP", old, ARRAYSIZE(old));
    m_hadTemp = length > 0 && length < ARRAYSIZE(old);
    if (m_hadTemp) m_oldTemp = old;
    if (m_options.noTemp) {
      // A null value deletes the variable, as opposed to setting it to empty text.
      SetEnvironmentVariableW(L"TEMP", nullptr);
      Print(L"   TEMP:           unset");
    } else {
      SetEnvironmentVariableW(L"TEMP", m_temp.c_str());
      Print(L"   TEMP:           " + m_temp);
    }

    // Expectations.
    const bool asked = m_options.changed && !m_options.neverSaved;
    // The cases are tested in the order in which they cut the send short: a drawing without a
    // file, a refused question, no TEMP, no registration. Each sets the outcome and the boxes that
    // Send compares against.
    if (m_options.neverSaved) {
      m_outcome = Outcome::kNotSaved;
      m_boxes = {{L"Error", kNotSaved, MB_ICONERROR}};
    } else if (asked && m_options.cancel) {
      m_outcome = Outcome::kCancelled;
      m_boxes = {{L"CorelDRAW", kQuestion, MB_OKCANCEL | MB_ICONQUESTION}};
    } else {
      if (asked) m_boxes.push_back({L"CorelDRAW", kQuestion, MB_OKCANCEL | MB_ICONQUESTION});
      // Reaching this branch with a question means that the user agreed, so the file is expected
      // to be saved even if the send then fails for lack of TEMP.
      m_savedInPlace = asked;
      // Tested before the registration: with both --no-temp and --unregistered, only the box about
      // TEMP is expected and no copy.
      if (m_options.noTemp) {
        m_outcome = Outcome::kNoTemp;
        m_boxes.push_back({L"Dropwell", kNoTemp, MB_OK});
      } else if (m_options.unregistered) {
        m_outcome = Outcome::kCopiedNotDelivered;
        // The plug-in only speaks up when the settings key is there without the value.
        if (m_settingsKey) m_boxes.push_back({L"Error", kNoDelivery, MB_ICONERROR});
      } else {
        m_outcome = Outcome::kDelivered;
      }
    }
  }

  // Loads the library, installs the recorders and takes the plug-in as far as AttachApplication.
  // Nearly all of it is required: without a module, export, object or attached host the later
  // steps have nothing to drive.
  void Load() {
    Section(L"load");
    m_module = LoadLibraryW(m_options.plugin.c_str());
    if (!Require(m_module != nullptr, L"the plug-in loads",
                 L"the plug-in does not load (LoadLibraryW error " + std::to_wstring(GetLastError()) + L")"))
      return;
    Print(L"   LoadLibraryW: " + m_options.plugin);
    // The decorated name is that of a 32-bit __stdcall function with 4 bytes of arguments, here
    // one pointer. The step through void* avoids compiler warnings about converting between
    // function types.
    const auto attach = reinterpret_cast<testing_support::AttachPluginFn>(
        reinterpret_cast<void*>(GetProcAddress(m_module, "_AttachPlugin@4")));
    if (!Require(attach != nullptr, L"the plug-in exports _AttachPlugin@4",
                 L"the plug-in does not export _AttachPlugin@4"))
      return;
    // Recording is set up before the plug-in's entry point is called, so that what it does from
    // there on is covered. Finish reads the BSTR counts.
    testing_support::MessageBoxes::Get().Reset();
    testing_support::MessageBoxes::Install(m_module);
    testing_support::Allocations::Install(m_module);
    testing_support::Allocations::Get().Reset();

    const DWORD result = attach(&m_plugin);
    Print(L"   _AttachPlugin@4 returned " + std::to_wstring(result) + (m_plugin ? L" and an object" : L" and no object"));
    // Only an expectation: a different number fails the session but does not stop it, as long as
    // an object came back.
    Expect(result == 256, L"_AttachPlugin@4 returns 256");
    if (!Require(m_plugin != nullptr, L"_AttachPlugin@4 hands out a plug-in object",
                 L"_AttachPlugin@4 hands out no plug-in object"))
      return;
    const HRESULT hr = m_plugin->AttachApplication(m_host.app());
    Print(L"   AttachApplication: " + Status(hr));
    // Tells Run whether a session that stops early still has to detach.
    m_attached = hr == S_OK;
    Require(m_attached, L"AttachApplication succeeds", L"AttachApplication fails with " + Status(hr));
  }

  void Activate() {
    Section(L"activate");
    // Drops the calls made while attaching, so the trace below starts with activation.
    TakeCalls();
    // Set before Activate, so a box it shows is answered too. The callback holds `this` and
    // therefore relies on the session still being alive.
    testing_support::MessageBoxes::Get().Respond([this](const Box& box) { return OnBox(box); });
    // A failure is recorded but does not stop the session; the checks below then show how far
    // activation got.
    const HRESULT hr = m_plugin->Activate();
    TraceActivation();
    Print(L"   Activate: " + Status(hr));
    Expect(hr == S_OK, L"Activate succeeds");

    const fake::FakeControl* button = nullptr;
    int added = 0;
    std::wstring where;
    for (const auto& bar : m_barSizes) {
      // Not tested for null, since each name in m_barSizes was added to the host in Setup.
      const fake::FakeBar* fakeBar = m_host.Bar(bar.first);
      for (size_t i = 0; i < fakeBar->controls.size(); ++i) {
        if (!fakeBar->controls[i]->added) continue;
        ++added;
        // Holds the last added button found. It is used below only when exactly one was found, and
        // is then not null.
        button = fakeBar->controls[i];
        where = bar.first;
        Print(L"   button added on " + Quoted(bar.first) + L" at position " + std::to_wstring(i + 1) + L": label " +
              Quoted(button->label) + L", icon " + Quoted(button->icon));
      }
    }
    const std::wstring icon = m_host.installFolder + kIconFile;
    // With no button there is nothing to inspect, and with several it is unclear which is meant,
    // so the details are checked only for one.
    if (Expect(added == 1, L"one button added on activation (found " + std::to_wstring(added) + L")")) {
      Expect(where == L"Standard", L"the button is on \"Standard\"");
      Expect(button->label == kCommand, L"the button is labelled \"Send by Dropwell\"");
      Expect(button->icon == icon, L"the button's icon is " + icon);
    }
    Expect(m_host.registered.count(kCommand) == 1, L"the command is registered");
    Print(std::wstring(L"   subscribed for events: ") +
          (m_host.sink ? L"yes, cookie " + Hex(static_cast<unsigned long>(m_host.cookie)) : L"no"));
    Expect(m_host.sink != nullptr, L"the plug-in subscribes for events");
    Expect(testing_support::MessageBoxes::Get().shown().empty(), L"no message box on activation");
  }

  // The scans are dozens of small calls: one line per bar instead.
  void TraceActivation() {
    // Either one plain host call or the summary of one scan. An empty `bar` marks the first kind.
    struct Line {
      std::wstring text;
      std::wstring bar;  // a scan's bar, empty for a plain call
      int labels = 0;
    };
    std::vector<Line> lines;
    std::wstring bar;
    for (size_t i = m_printed; i < m_host.calls.size(); ++i) {
      const std::wstring& call = m_host.calls[i];
      // "BarByName(" has 10 characters, and the closing bracket is dropped as well: for
      // "BarByName(Toolbox)", 18 long, 18 - 11 leaves the 7 of "Toolbox".
      if (call.compare(0, 10, L"BarByName(") == 0) {
        bar = call.substr(10, call.size() - 11);
      } else if (call == L"ControlCount") {
        // A scan starts when the controls are counted and belongs to the bar named last.
        lines.push_back({L"", bar});
      } else if (call == L"Label") {
        // Counted only while the latest line is a scan of the current bar; a plain call in between
        // ends the counting.
        if (!lines.empty() && lines.back().bar == bar) ++lines.back().labels;
      } else if (call != L"Toolbars" && call != L"BarControls" && call.compare(0, 10, L"ControlAt(") != 0) {
        // The remaining small calls of a scan are left out, and anything else gets a line of its
        // own at its place in the order.
        lines.push_back({L"host: " + call});
      }
    }
    for (const Line& line : lines) {
      if (line.bar.empty()) {
        Print(L"   " + line.text);
        continue;
      }
      size_t controls = 0;
      // The number comes from Setup, not from the bar as it is now, so a button added meanwhile is
      // not included. An unknown bar prints 0.
      for (const auto& known : m_barSizes)
        if (known.first == line.bar) controls = known.second;
      Print(L"   scanned " + Quoted(line.bar) + L": " + std::to_wstring(controls) + L" controls, read " +
            std::to_wstring(line.labels) + L" labels");
    }
    Print(L"   (" + std::to_wstring(m_host.calls.size()) + L" host calls in all)");
    // The whole log has been summed up, so PrintNewCalls must not list the calls again.
    TakeCalls();
  }

  void QueryState() {
    Section(L"the host asks whether \"Send by Dropwell\" is enabled");
    // Starts as disabled, so "enabled" can only come from the plug-in's answer.
    VARIANT_BOOL answer = VARIANT_FALSE;
    const HRESULT hr = m_host.FireStateQuery(kCommand, &answer);
    Print(L"   Invoke(21, CommandStateQuery): " + Status(hr) + L", answer " +
          (answer == VARIANT_TRUE ? L"enabled (VARIANT_TRUE)" : L"disabled (" + std::to_wstring(answer) + L")"));
    Expect(hr == S_OK, L"the state query is answered with S_OK");
    Expect(answer == VARIANT_TRUE, L"the command is enabled");
    PrintNewCalls();
    // Works because the log was emptied after activation and printing does not remove entries:
    // anything in it now was called during this query.
    Expect(m_host.calls.empty(), L"the state query makes no host call");
    TakeCalls();
  }

  // Fires the click, then compares what is left behind with what Setup predicted: boxes, own file,
  // copy, open documents and delivery. The checks are independent, so one run can report several
  // differences.
  void Send() {
    Section(L"the user clicks \"Send by Dropwell\"");
    // Boxes shown before the click are left out of the comparison by their count.
    const size_t boxesBefore = testing_support::MessageBoxes::Get().shown().size();
    // Copied before the click, since the plug-in may save, close or reopen the document during it.
    const std::string sent = m_document->content;

    // The send runs inside this call, boxes included, with OnBox answering them.
    const HRESULT hr = m_host.FireCommandInvoked(kCommand);
    // Prints only the calls after the last box, as OnBox has already printed the earlier ones.
    PrintNewCalls();
    Print(L"   Invoke(20, CommandInvoked): " + Status(hr));
    Expect(hr == S_OK, L"the click is answered with S_OK");
    // Put back as soon as the click returns, so the rest of the process has its own TEMP again;
    // null removes a variable that was not there before. The checks below use m_temp instead.
    SetEnvironmentVariableW(L"TEMP", m_hadTemp ? m_oldTemp.c_str() : nullptr);

    // Message boxes.
    const std::vector<Box>& shown = testing_support::MessageBoxes::Get().shown();
    std::vector<ExpectedBox> actual;
    for (size_t i = boxesBefore; i < shown.size(); ++i)
      actual.push_back({shown[i].caption, shown[i].text, shown[i].flags});
    // Comparing the sizes first keeps the index within both lists. Order matters: the same boxes
    // in another order fail.
    bool sameBoxes = actual.size() == m_boxes.size();
    for (size_t i = 0; sameBoxes && i < actual.size(); ++i) {
      sameBoxes = actual[i].caption == m_boxes[i].caption && actual[i].text == m_boxes[i].text &&
                  actual[i].flags == m_boxes[i].flags;
    }
    std::wstring expectedBoxes;
    for (const auto& box : m_boxes) expectedBoxes += (expectedBoxes.empty() ? L"" : L", ") + Quoted(box.caption);
    const std::wstring shownCount = L" (" + std::to_wstring(actual.size()) + L" shown)";
    Expect(sameBoxes, expectedBoxes.empty() ? L"no message box during the send" + shownCount
                                            : L"the message boxes are " + expectedBoxes + L", with their texts and buttons" + shownCount);

    // The drawing's own file.
    Section(L"after the send");
    std::string onDisk;
    const bool readable = fake::ReadBytes(m_options.drawing, &onDisk);
    // With --changed and OK the file must hold the edited content; with Cancel it must still hold
    // the bytes read in Setup.
    const std::string expectedOwn = m_savedInPlace ? sent : m_original;
    Print(L"   drawing file: " + m_options.drawing + L", " + (readable ? Bytes(onDisk.size()) : L"unreadable") +
          (readable && onDisk != m_original ? L" (saved in this session)" : L""));
    Expect(readable && onDisk == expectedOwn,
           m_savedInPlace ? L"the own file holds the edited drawing (saved in place)" : L"the own file is untouched");

    // The copy.
    const std::wstring copy = m_temp + L"\\" + m_leaf;
    const std::vector<FileEntry> files = FilesIn(m_temp);
    for (const FileEntry& file : files)
      Print(L"   written to TEMP: " + m_temp + L"\\" + file.name + L", " + Bytes(static_cast<size_t>(file.size)));
    if (files.empty()) Print(L"   written to TEMP: nothing");
    // These outcomes get past the TEMP step, so a copy is expected even when no delivery
    // application is registered.
    const bool copied = m_outcome == Outcome::kDelivered || m_outcome == Outcome::kCopiedNotDelivered;
    if (copied) {
      std::string bytes;
      // Exactly one file may be there, so a leftover beside a correct copy fails too. ReadBytes
      // has to come before the comparison it fills `bytes` for.
      Expect(files.size() == 1 && fake::ReadBytes(copy, &bytes) && bytes == sent,
             L"the copy " + copy + L" holds the drawing as sent (" + Bytes(sent.size()) + L")");
    } else if (!m_options.noTemp) {
      // Skipped with --no-temp, where the plug-in was not given this folder and its being empty
      // would show nothing.
      Expect(files.empty(), L"nothing is written to TEMP");
    }

    // What the host has open now.
    const std::vector<fake::FakeDocument*>& open = m_host.openDocuments();
    const fake::FakeDocument* active = m_host.Active();
    if (active) {
      Print(L"   active document: " + (active->path.empty() ? active->title + L" (never saved)" : active->path) + L", " +
            Bytes(active->content.size()) + (active->modified == VARIANT_TRUE ? L", modified" : L", unmodified") +
            (active == m_document ? L" (the one the user had open)" : L" (opened by the plug-in)"));
    } else {
      Print(L"   active document: none");
    }
    Print(L"   open documents: " + std::to_wstring(open.size()));
    if (copied) {
      // The document object belongs to the host and can still be read here after it was closed.
      Expect(!m_document->open, L"the document the user had open is closed");
      // `active` is tested before it is followed. It must be another object than the user's
      // document, with the path of the drawing and the content its file should have.
      Expect(open.size() == 1 && active && active != m_document && active->path == m_options.drawing &&
                 active->content == expectedOwn,
             L"the own file is reopened and active");
    } else {
      // `sent` dates from before the click, so this also shows that the plug-in did not alter the
      // content.
      Expect(open.size() == 1 && active == m_document && m_document->content == sent,
             L"the user's document stays open and active, as it was");
      // An edit refused with Cancel stays modified. An edit saved with OK does not, even when the
      // send then stops for lack of TEMP.
      const bool stillModified = m_options.changed && !m_savedInPlace;
      Expect((m_document->modified == VARIANT_TRUE) == stillModified,
             stillModified ? L"the document is still modified" : L"the document is not modified");
    }

    // The delivery application.
    testing_support::DeliveryRun run;
    if (m_outcome == Outcome::kDelivered) {
      // `run` is filled only when the wait succeeds, so there is nothing to trace otherwise.
      if (Expect(m_recorder.Wait(&run), L"the delivery application is started")) TraceDelivery(run, copy);
    } else {
      // That nothing starts can only be shown by waiting, so sessions ending this way take at
      // least that long.
      const bool started = !m_recorder.NothingWithin(1500);
      Print(std::wstring(L"   delivery application: ") + (started ? L"started" : L"not started"));
      Expect(!started, L"no delivery application is started");
    }
  }

  // Prints the arguments with the key shortened, then compares the whole list. The key's value is
  // not known in advance; it is picked up while printing.
  void TraceDelivery(const testing_support::DeliveryRun& run, const std::wstring& copy) {
    Print(L"   delivery application started, it received:");
    std::wstring key;
    for (size_t i = 0; i < run.args.size(); ++i) {
      const std::wstring& arg = run.args[i];
      if (i == 0) {
        Print(L"     program " + arg);
      } else if (!arg.empty() && arg[0] == L'-' && i + 1 < run.args.size()) {
        const std::wstring& value = run.args[i + 1];
        if (arg == L"-k") key = value;
        Print(L"     " + arg + L" " + (arg == L"-k" ? MaskKey(value) : value));
        // Skips the value just printed with its switch. A switch in last place has none and goes
        // to the branch below.
        ++i;
      } else {
        Print(L"     " + arg);
      }
    }
    // The received key is put in its expected place, so the comparison checks the number and order
    // of the arguments and the other values.
    const std::vector<std::wstring> expected = {m_options.delivery, L"-k", key, L"-v", L"1.2.2", L"-a",
                                                L"CorelDRAW-1.2.2", L"-f", copy, L"-s", L"5"};
    // An empty key would match itself, which is why it is tested separately.
    Expect(!key.empty() && run.args == expected,
           L"it was started as \"<exe>\" -k <key> -v 1.2.2 -a CorelDRAW-1.2.2 -f \"<copy>\" -s 5");
  }

  // Ends the session in the order the host would: deactivate, detach, release, unload. What the
  // plug-in still holds is checked after the step that should have given it up.
  void Finish() {
    Section(L"deactivate and detach");
    TakeCalls();
    HRESULT hr = m_plugin->Deactivate();
    PrintNewCalls();
    Print(L"   Deactivate: " + Status(hr));
    Expect(hr == S_OK, L"Deactivate succeeds");
    Expect(m_host.sink == nullptr, L"the plug-in unsubscribes");
    Expect(m_host.registered.empty(), L"the command is unregistered");
    if (m_host.sink) {
      // The host drops a subscription still open when it shuts down.
      m_host.sink->Release();
      m_host.sink = nullptr;
    }

    TakeCalls();
    hr = m_plugin->DetachApplication();
    m_attached = false;
    PrintNewCalls();
    Print(L"   DetachApplication: " + Status(hr));
    Expect(hr == S_OK, L"DetachApplication succeeds");
    // Counted only after detaching, since until then the plug-in may rightly hold the application
    // object.
    const long outstanding = m_host.OutstandingRefs();
    Print(L"   host references still held by the plug-in: " + std::to_wstring(outstanding));
    Expect(outstanding == 0, L"every host reference is given back");

    // Release returns the references that remain. The pointer is cleared whatever the count, so
    // that Run does not release again.
    const ULONG left = m_plugin->Release();
    m_plugin = nullptr;
    Print(L"   final Release: " + std::to_wstring(left));
    Expect(left == 0, L"the final Release destroys the plug-in object");

    // Read after the final Release, because strings kept in the object may be freed only with it.
    const auto& allocations = testing_support::Allocations::Get();
    Expect(allocations.liveBstrs().empty(),
           L"every BSTR the plug-in owned is freed (" + std::to_wstring(allocations.liveBstrs().size()) + L" left)");
    Expect(allocations.strayFrees() == 0, L"no BSTR freed that the plug-in did not own");
    std::wstring unexpected;
    for (const auto& call : m_host.unexpected) unexpected += L" " + call;
    Expect(m_host.unexpected.empty(), L"no call of a host slot the plug-in must not use" + unexpected);

    // The recorder is reset, and with it the session's use of it ends, before the library goes.
    testing_support::MessageBoxes::Get().Reset();
    Print(std::wstring(L"   FreeLibrary: ") + (FreeLibrary(m_module) ? L"done" : L"failed"));
    // Run would otherwise unload the library a second time.
    m_module = nullptr;
  }

  struct CheckResult {
    bool ok;
    std::wstring what;
  };

  // Held by reference, so the options must outlive the session; wmain declares them first.
  const Options& m_options;
  // Made before TEMP changes: it makes its folder under TEMP.
  testing_support::DeliveryRecorder m_recorder;
  fake::Host m_host;
  std::vector<std::pair<std::wstring, size_t>> m_barSizes;
  // The document the user had open. Its address is compared with the active one to tell whether
  // the plug-in opened another.
  fake::FakeDocument* m_document = nullptr;
  // The drawing file's bytes at the start of the session, before any edit.
  std::string m_original;
  std::wstring m_leaf;
  std::wstring m_temp;
  std::wstring m_oldTemp;
  bool m_hadTemp = false;
  // Set only for an unregistered session: whether the settings key exists without the value.
  bool m_settingsKey = false;
  Outcome m_outcome = Outcome::kDelivered;
  bool m_savedInPlace = false;
  std::vector<ExpectedBox> m_boxes;

  HMODULE m_module = nullptr;
  VGCore::IVGAppPlugin* m_plugin = nullptr;
  bool m_attached = false;
  // How many entries of the host's call log have been printed; must not exceed the log's size.
  size_t m_printed = 0;
  std::vector<CheckResult> m_checks;
  bool m_stopped = false;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Installed first, so that a crash in any later step ends with the crash exit code and a failure
  // line.
  SetUnhandledExceptionFilter(&OnCrash);
  Options options;
  const std::wstring problem = ParseOptions(argc, argv, &options);
  // Looked at before `problem`: "--help --bogus" prints the usage and succeeds, while "--bogus
  // --help" stops at the unknown option and is a usage error.
  if (options.help) {
    Print(kUsage);
    return kExitOk;
  }
  if (!problem.empty()) {
    Print(kUsage);
    Print(L"hostsim: session FAILED: " + problem);
    return kExitUsage;
  }

  // COM is set up for a single-threaded apartment and closed only after the block below, when the
  // session and its fake host are gone.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int code = kExitFailed;
  {
    // Put back whatever registration the prefix had once the session is over.
    RegistrationSnapshot registration;
    // Declared after the snapshot and so destroyed before it: the registration is restored once
    // the session has ended.
    Session session(options);
    code = session.Run();
  }
  CoUninitialize();
  return code;
}
