// Runs a setup program as a user starts it, in a window on a desktop of its
// own, reads its first page back from the window (the directory page, or an
// uninstaller's confirmation page), and leaves the setup as a user does:
// Cancel, then Yes to the question whether to quit, if it asks. A setup that
// shows a box before any page (its refusal of an older Windows) has the box's
// text read instead, "box: text", and its OK clicked.
//   setupview.exe SETUP [--picture FILE.png] [--arguments TEXT]
// TEXT goes on the setup's command line. Prints one line per part of the
// page, "part: text" in UTF-8 (a line break within a text as \n), then the
// quit question, if any, and the setup's exit code.
// Exits with 0 when all of that was seen, 1 otherwise (and ends the setup),
// 2 on bad options.

#include <windows.h>

#include <objbase.h>

#include <string>
#include <vector>

#include "tools/hostsim/desktop.h"
#include "tools/hostsim/pictures.h"
#include "tools/hostsim/trace.h"

namespace {

using hostsim::Print;

constexpr DWORD kPageLimitMs = 60000;
constexpr DWORD kBoxLimitMs = 15000;
constexpr DWORD kTickMs = 100;
// The page is drawn after it is shown.
constexpr DWORD kPaintMs = 1000;
// A blank or failed capture has a colour or two; a page with text has many.
constexpr size_t kFewestColours = 32;

// The wizard's controls by their ids: the outer window's, then the pages':
// the directory page's folder and its label, or the confirmation page's.
constexpr int kTitle = 1037, kSubtitle = 1038, kBranding = 1256, kBrandingBehind = 1028, kPageText = 1006,
              kFolderLabel = 1020, kFolder = 1019, kConfirmLabel = 1029, kConfirmFolder = 1000;

struct Search {
  DWORD process;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectOwn(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == search->process && IsWindowVisible(window)) search->found.push_back(window);
  return TRUE;
}

std::vector<HWND> WindowsOf(HDESK desktop, DWORD process) {
  Search search{process, {}};
  EnumDesktopWindows(desktop, &CollectOwn, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

BOOL CALLBACK CollectAll(HWND window, LPARAM found) {
  reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
  return TRUE;
}

// The first control with that id anywhere in the window: the page is a
// dialog within the wizard's.
HWND Control(HWND window, int id) {
  std::vector<HWND> all;
  EnumChildWindows(window, &CollectAll, reinterpret_cast<LPARAM>(&all));
  for (HWND child : all)
    if (GetDlgCtrlID(child) == id) return child;
  return nullptr;
}

// Asked of the window's own thread, which copies it across the processes.
std::wstring TextOf(HWND window) {
  DWORD_PTR length = 0;
  if (!window || !SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return L"";
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(window, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(&text[0]), SMTO_ABORTIFHUNG, 5000,
                      &copied);
  text.resize(copied < length ? copied : length);
  return text;
}

std::wstring OneLine(const std::wstring& text) {
  std::wstring line;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == L'\r' && at + 1 < text.size() && text[at + 1] == L'\n') continue;
    line += text[at] == L'\n' ? std::wstring(L"\\n") : std::wstring(1, text[at]);
  }
  return line;
}

void Show(const wchar_t* part, HWND control) { Print(std::wstring(part) + L": " + OneLine(TextOf(control))); }

bool Ended(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

HWND Shown(HWND window, int id) {
  const HWND control = Control(window, id);
  return control && IsWindowVisible(control) ? control : nullptr;
}

std::wstring BoxText(HWND box);

// The wizard once its page shows its folder and its text, or a box shown
// before it (a window with an OK button, a text and no wizard's header), or
// neither.
struct FirstWindow {
  HWND wizard = nullptr;
  HWND box = nullptr;
};

FirstWindow WaitForPage(HDESK desktop, const PROCESS_INFORMATION& setup) {
  for (DWORD waited = 0; waited < kPageLimitMs && !Ended(setup.hProcess); waited += kTickMs) {
    for (HWND window : WindowsOf(desktop, setup.dwProcessId)) {
      if ((Shown(window, kFolder) || Shown(window, kConfirmFolder)) && !TextOf(Control(window, kPageText)).empty())
        return {window, nullptr};
      if (GetDlgItem(window, IDOK) && !Control(window, kTitle) && !BoxText(window).empty()) return {nullptr, window};
    }
    Sleep(kTickMs);
  }
  return {};
}

// A box of the setup's other than the wizard, or null.
HWND WaitForBox(HDESK desktop, const PROCESS_INFORMATION& setup, HWND wizard) {
  for (DWORD waited = 0; waited < kBoxLimitMs && !Ended(setup.hProcess); waited += kTickMs) {
    for (HWND window : WindowsOf(desktop, setup.dwProcessId))
      if (window != wizard && GetDlgItem(window, IDYES)) return window;
    Sleep(kTickMs);
  }
  return nullptr;
}

std::wstring BoxText(HWND box) {
  std::vector<HWND> all;
  EnumChildWindows(box, &CollectAll, reinterpret_cast<LPARAM>(&all));
  std::wstring text;
  wchar_t kind[16];
  for (HWND child : all) {
    if (GetClassNameW(child, kind, ARRAYSIZE(kind)) && lstrcmpiW(kind, L"Static") == 0 &&
        (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON)
      text += TextOf(child);
  }
  return text;
}

// The setup's exit code once it ended, printed.
int PrintEnd(const PROCESS_INFORMATION& setup, const wchar_t* after) {
  // Counted in waits, as the page's and the box's are: a program of the idle
  // class may get no processor for a minute while its clock runs on.
  DWORD waited = 0;
  while (WaitForSingleObject(setup.hProcess, kTickMs) == WAIT_TIMEOUT && (waited += kTickMs) < kBoxLimitMs) {
  }
  if (!Ended(setup.hProcess)) {
    Print(std::wstring(L"setupview: FAILED: the setup did not end after ") + after);
    return 1;
  }
  DWORD code = 0;
  GetExitCodeProcess(setup.hProcess, &code);
  Print(L"setup ended: " + std::to_wstring(code));
  return 0;
}

int Read(HDESK desktop, const PROCESS_INFORMATION& setup, const std::wstring& picture) {
  const FirstWindow first = WaitForPage(desktop, setup);
  if (first.box) {
    Print(L"box: " + OneLine(BoxText(first.box)));
    PostMessageW(GetDlgItem(first.box, IDOK), BM_CLICK, 0, 0);
    return PrintEnd(setup, L"OK");
  }
  const HWND wizard = first.wizard;
  if (!wizard) {
    DWORD code = 0;
    GetExitCodeProcess(setup.hProcess, &code);
    Print(L"setupview: FAILED: no directory page within " + std::to_wstring(kPageLimitMs / 1000) + L" s" +
          (Ended(setup.hProcess) ? L" (the setup ended with " + std::to_wstring(code) + L")" : L""));
    return 1;
  }
  Sleep(kPaintMs);
  Show(L"caption", wizard);
  Show(L"title", Control(wizard, kTitle));
  Show(L"subtitle", Control(wizard, kSubtitle));
  Show(L"text", Control(wizard, kPageText));
  const bool confirm = !Shown(wizard, kFolder);
  Show(L"label", Control(wizard, confirm ? kConfirmLabel : kFolderLabel));
  Show(L"folder", Control(wizard, confirm ? kConfirmFolder : kFolder));
  Show(L"branding", Control(wizard, kBranding));
  Show(L"branding behind", Control(wizard, kBrandingBehind));
  Show(L"back", GetDlgItem(wizard, 3));
  Show(L"next", GetDlgItem(wizard, IDOK));
  Show(L"cancel", GetDlgItem(wizard, IDCANCEL));

  if (!picture.empty()) {
    RECT area;
    GetWindowRect(wizard, &area);
    const hostsim::Picture taken = hostsim::TakePicture(area, picture);
    if (!taken.error.empty() || taken.colours < kFewestColours) {
      Print(L"setupview: FAILED: no picture of the page: " +
            (taken.error.empty() ? std::to_wstring(taken.colours) + L" colours" : taken.error));
      return 1;
    }
    Print(L"picture: " + taken.path + L", " + std::to_wstring(taken.width) + L"x" + std::to_wstring(taken.height) +
          L", " + std::to_wstring(taken.colours) + L" colours");
  }

  // Posted, as the user's click is: the wizard's own loop delivers it.
  PostMessageW(GetDlgItem(wizard, IDCANCEL), BM_CLICK, 0, 0);
  const HWND question = WaitForBox(desktop, setup, wizard);
  if (question) {
    Print(L"quit question: " + OneLine(BoxText(question)));
    PostMessageW(GetDlgItem(question, IDYES), BM_CLICK, 0, 0);
  } else if (!Ended(setup.hProcess)) {
    Print(L"setupview: FAILED: Cancel neither asked nor ended the setup");
    return 1;
  }
  return PrintEnd(setup, L"Yes");
}

// Wine leaves a managed window's title bar to the window manager, and a
// virtual display has none: the setup's windows draw their own.
void DrawOwnTitleBars(const std::wstring& setup) {
  const std::wstring key =
      L"Software\\Wine\\AppDefaults\\" + setup.substr(setup.find_last_of(L"\\/") + 1) + L"\\X11 Driver";
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr) ==
      ERROR_SUCCESS) {
    RegSetValueExW(handle, L"Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"N"), 2 * sizeof(wchar_t));
    RegCloseKey(handle);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring setup, picture, arguments;
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--picture" && i + 1 < argc) {
      picture = argv[++i];
    } else if (arg == L"--arguments" && i + 1 < argc) {
      arguments = argv[++i];
    } else if (setup.empty() && arg.compare(0, 2, L"--") != 0) {
      setup = arg;
    } else {
      setup.clear();
      break;
    }
  }
  if (setup.empty()) {
    Print(L"usage: setupview.exe SETUP [--picture FILE.png] [--arguments TEXT]");
    return 2;
  }

  DrawOwnTitleBars(setup);
  // A desktop of this run's own, as each host simulator window session has:
  // the setup's windows, and the picture of them, share it with nothing else
  // of the prefix's.
  // Wine hands a finished program's number out again once enough are free:
  // the clock keeps each run's desktop its own.
  const hostsim::OwnDesktop own = hostsim::MakeOwnDesktop(
      L"setupview-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()), kPageLimitMs);
  if (!own.desktop) {
    Print(L"setupview: FAILED: " + own.error);
    return 1;
  }
  const HDESK desktop = own.desktop;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  std::wstring name = own.name;
  startup.lpDesktop = &name[0];
  PROCESS_INFORMATION process = {};
  std::wstring command = L"\"" + setup + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
  int code = 1;
  if (!CreateProcessW(setup.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    Print(L"setupview: FAILED: cannot start " + setup + L" (" + hostsim::Hex(GetLastError()) + L")");
  } else {
    code = Read(desktop, process, picture);
    if (code != 0 && !Ended(process.hProcess)) {
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, kBoxLimitMs);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CoUninitialize();
  return code;
}
