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

std::wstring StartShell(HDESK desktop, std::wstring name, DWORD limit_ms) {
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
  CloseHandle(shell.hThread);
  CloseHandle(shell.hProcess);
  if (ready) return L"";
  return L"the desktop's explorer.exe " +
         (ended ? std::wstring(L"ended") : L"showed nothing within " + std::to_wstring(limit_ms / 1000) + L" s");
}

}  // namespace

OwnDesktop MakeOwnDesktop(const std::wstring& name, DWORD limit_ms) {
  OwnDesktop own;
  const HDESK desktop = CreateDesktopW(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (!desktop) {
    own.error = L"no desktop (" + Hex(GetLastError()) + L")";
    return own;
  }
  if (UnderWine()) own.error = StartShell(desktop, name, limit_ms);
  if (own.error.empty() && !SetThreadDesktop(desktop))
    own.error = L"cannot use the desktop (" + Hex(GetLastError()) + L")";
  if (!own.error.empty()) {
    CloseDesktop(desktop);
    return own;
  }
  own.desktop = desktop;
  return own;
}

}  // namespace hostsim
