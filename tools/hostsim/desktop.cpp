#include "tools/hostsim/desktop.h"

#include "tools/hostsim/trace.h"

namespace hostsim {
namespace {

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

BOOL CALLBACK Found(HWND, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return FALSE;
}

// Only the desktop's explorer is on it yet, and it makes the desktop window,
// with its display driver, before any window of its own.
bool HasWindows(HDESK desktop) {
  bool found = false;
  EnumDesktopWindows(desktop, &Found, reinterpret_cast<LPARAM>(&found));
  return found;
}

// Starts the desktop's explorer and waits up to limit_ms for its first
// window: "" once it shows, else why not; stuck, when it ran on and showed
// nothing, and is ended.
std::wstring StartShell(HDESK desktop, std::wstring name, DWORD limit_ms, bool& stuck) {
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (!length || length >= MAX_PATH) return L"no system folder (" + Hex(GetLastError()) + L")";
  const std::wstring explorer = std::wstring(system, length) + L"\\explorer.exe";
  // As Wine starts it for a desktop: named by the desktop it is started on.
  std::wstring command = L"\"" + explorer + L"\" /desktop";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.lpDesktop = &name[0];
  PROCESS_INFORMATION shell = {};
  // It ends a moment after the desktop's last program, this one: detached,
  // it holds none of this program's output.
  if (!CreateProcessW(explorer.c_str(), &command[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, system,
                      &startup, &shell))
    return L"cannot start " + explorer + L" (" + Hex(GetLastError()) + L")";
  // The limit counts this program's own waits, not the clock: on a machine
  // whose processors the tests at normal priority fill, a program of the
  // idle class, as this one and its explorer are, may get none for a minute.
  constexpr DWORD kTickMs = 100;
  bool ready = false;
  for (DWORD waited = 0; !(ready = HasWindows(desktop)) && waited < limit_ms &&
                         WaitForSingleObject(shell.hProcess, kTickMs) == WAIT_TIMEOUT;
       waited += kTickMs) {
  }
  const bool ended = WaitForSingleObject(shell.hProcess, 0) == WAIT_OBJECT_0;
  stuck = !ready && !ended;
  if (stuck) {
    TerminateProcess(shell.hProcess, 1);
    WaitForSingleObject(shell.hProcess, 10000);
  }
  CloseHandle(shell.hThread);
  CloseHandle(shell.hProcess);
  if (ready) return L"";
  return L"the desktop's explorer.exe " +
         (ended ? std::wstring(L"ended") : L"showed nothing within " + std::to_wstring(limit_ms / 1000) + L" s");
}

}  // namespace

// Now and then, under a full lane, Wine's explorer ran on and showed nothing
// for as long as it was given, while this program ran: that desktop is left,
// and another, with an explorer of its own, tried once, the limit shared.
OwnDesktop MakeOwnDesktop(const std::wstring& name, DWORD limit_ms) {
  OwnDesktop own;
  for (const std::wstring& tried : {name, AgainName(name)}) {
    bool stuck = false;
    const DWORD limit = tried == name ? limit_ms / 2 : limit_ms - limit_ms / 2;
    const HDESK desktop = CreateDesktopW(tried.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    if (!desktop) {
      own.error = L"no desktop (" + Hex(GetLastError()) + L")";
      return own;
    }
    own.error = UnderWine() ? StartShell(desktop, tried, limit, stuck) : L"";
    if (own.error.empty() && !SetThreadDesktop(desktop))
      own.error = L"cannot use the desktop (" + Hex(GetLastError()) + L")";
    if (own.error.empty()) {
      own.desktop = desktop;
      own.name = tried;
      return own;
    }
    CloseDesktop(desktop);
    if (!stuck) return own;
    Print(own.error + L"; trying another desktop");
  }
  return own;
}

std::wstring AgainName(const std::wstring& name) { return name + L"-again"; }

}  // namespace hostsim
