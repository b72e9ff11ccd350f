/*
 * Turns the command line into an Options value, or into one sentence saying why it cannot. A first
 * pass walks the arguments, storing flags and raw text and stopping at the first bad one. The
 * combinations are checked next, while an empty string still means that the user gave nothing.
 * Only then are defaults filled in and paths made absolute. With help set the result can be empty
 * although no drawing was given, so the caller has to look at help before using the rest.
 */
#include "tools/hostsim/options.h"

#include <windows.h>

#include "testing/plugin_module.h"
#include "tools/hostsim/trace.h"

namespace hostsim {

const wchar_t kUsage[] =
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
    L"  --install-folder TEXT  the host's install folder (default: the fake host's; in a\n"
    L"                         window, a fresh folder holding Plugins\\DwlApp.ico)\n"
    L"  --window               play the session in a real host window with real message boxes\n"
    L"                         (needs a display)\n"
    L"  --click-again          (window) the user clicks the button again while the save\n"
    L"                         question is open\n"
    L"  --close-host           (window) the user closes the host window while the save\n"
    L"                         question is open\n"
    L"  --pictures FOLDER      (window) where the pictures go (default: demo beside hostsim)\n"
    L"  --scale N              (window) draw the host window at N times 100% (1 to 3), its\n"
    L"                         buttons with the icon's frame of that size\n"
    L"The boxes speak the user's display language (under Wine: LC_ALL, e.g. de_DE.UTF-8).";

namespace {

// Resolves against the current directory without checking that the file exists. GetFullPathNameW
// returns the length without the terminator when the result fits, but the size it needs,
// terminator included, when it does not; hence the strict comparison. On failure, or when 1040
// characters are too few, the path comes back unchanged.
std::wstring FullPath(const std::wstring& path) {
  wchar_t buffer[MAX_PATH * 4];
  const DWORD length = GetFullPathNameW(path.c_str(), ARRAYSIZE(buffer), buffer, nullptr);
  return length > 0 && length < ARRAYSIZE(buffer) ? std::wstring(buffer, length) : path;
}

}  // namespace

std::wstring ParseOptions(int argc, wchar_t** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::wstring name = argv[i];
    // A new option that reads argv[++i] has to be listed here, or as the last argument it would
    // read past the end. With only "--drawing" given, argc is 2 and i is 1, so the check below
    // reports the missing value. The value is taken as it stands: "--drawing --window" names a
    // drawing called "--window".
    const bool takesValue = name == L"--plugin" || name == L"--drawing" || name == L"--answer" ||
                            name == L"--delivery" || name == L"--install-folder" || name == L"--pictures" ||
                            name == L"--scale";
    if (takesValue && i + 1 >= argc) return name + L" needs a value";
    if (name == L"--plugin") {
      options->plugin = argv[++i];
    } else if (name == L"--drawing") {
      options->drawing = argv[++i];
    } else if (name == L"--delivery") {
      options->delivery = argv[++i];
    } else if (name == L"--install-folder") {
      options->installFolder = argv[++i];
      // Kept apart from the text so that an explicitly empty folder still counts as given.
      options->installFolderGiven = true;
    } else if (name == L"--pictures") {
      options->pictures = argv[++i];
    } else if (name == L"--scale") {
      const std::wstring scale = argv[++i];
      if (scale != L"1" && scale != L"2" && scale != L"3") return L"--scale takes 1, 2 or 3, not " + Quoted(scale);
      // The check above leaves exactly one digit, so "2" becomes 2.
      options->scale = scale[0] - L'0';
    } else if (name == L"--answer") {
      const std::wstring answer = argv[++i];
      if (answer != L"ok" && answer != L"cancel") return L"--answer takes ok or cancel, not " + Quoted(answer);
      options->cancel = answer == L"cancel";
    } else if (name == L"--changed") {
      options->changed = true;
    } else if (name == L"--never-saved") {
      options->neverSaved = true;
    } else if (name == L"--no-temp") {
      options->noTemp = true;
    } else if (name == L"--unregistered") {
      options->unregistered = true;
    } else if (name == L"--window") {
      options->window = true;
    } else if (name == L"--click-again") {
      options->clickAgain = true;
    } else if (name == L"--close-host") {
      options->closeHost = true;
    } else if (name == L"--help" || name == L"-h") {
      options->help = true;
    } else {
      return L"unknown option " + Quoted(name);
    }
  }
  // Asking for help needs no drawing, so the checks below are skipped. A bad argument has already
  // returned by now, but "--help --bogus" still leaves help set, while "--bogus --help" does not.
  if (options->help) return {};
  if (options->drawing.empty()) return L"no drawing: pass --drawing PATH";
  if (options->unregistered && !options->delivery.empty())
    return L"--unregistered and --delivery contradict each other";
  const bool duringQuestion = options->clickAgain || options->closeHost;
  // "--scale 1" passes without --window because it cannot be told apart from the default.
  if ((duringQuestion || !options->pictures.empty() || options->scale != 1) && !options->window)
    return L"--click-again, --close-host, --pictures and --scale need --window";
  if (options->clickAgain && options->closeHost) return L"--click-again and --close-host contradict each other";
  // Both act while the save question is open: it has to come.
  if (duringQuestion && (!options->changed || options->neverSaved))
    return L"--click-again and --close-host need --changed on a saved drawing, for the save question";
  options->plugin =
      options->plugin.empty() ? testing_support::ProgramFolder() + L"DropwellSend.cpg" : FullPath(options->plugin);
  options->drawing = FullPath(options->drawing);
  // Without registration the delivery path stays empty, as no default is filled in.
  if (!options->unregistered) {
    options->delivery =
        options->delivery.empty() ? testing_support::ProgramFolder() + L"dwl-stub.exe" : FullPath(options->delivery);
  }
  if (options->window)
    options->pictures =
        options->pictures.empty() ? testing_support::ProgramFolder() + L"demo" : FullPath(options->pictures);
  return {};
}

}  // namespace hostsim
