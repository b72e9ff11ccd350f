/*
 * Stands between the plug-in and CreateProcessW and CloseHandle. Each start is recorded first,
 * then refused, faked or passed on according to the mode. Faked handles enter the open set and
 * move to the closed set when the plug-in closes them, which is how a second close is noticed.
 */
#include "testing/process_starts.h"

#include "testing/import_hook.h"

namespace testing_support {
namespace {

BOOL WINAPI HookCreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES process,
                               LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                               LPCWSTR folder, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION information) {
  ProcessStarts& starts = ProcessStarts::Get();
  if (!starts.Record(commandLine)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (starts.mode() == ProcessStarts::Mode::kPretend) {
    // Real handles, so closing them is a real call that can be seen.
    information->hProcess = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    information->hThread = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    information->dwProcessId = 0x4D2;
    information->dwThreadId = 0x4D3;
    starts.HandedOut(information->hProcess);
    starts.HandedOut(information->hThread);
    return TRUE;
  }
  // HookImport patched the plug-in's import table, not this module's, so this call does not come
  // back to the hook.
  return CreateProcessW(application, commandLine, process, thread, inherit, flags, environment, folder, startup,
                        information);
}

BOOL WINAPI HookCloseHandle(HANDLE handle) {
  // Noted before the real close, because the system may reuse the value right after it.
  ProcessStarts::Get().Closed(handle);
  return CloseHandle(handle);
}

}  // namespace

ProcessStarts& ProcessStarts::Get() {
  // Never destroyed: the plug-in still frees and closes through the hooks
  // when it is unloaded, after the program's own statics are gone.
  static ProcessStarts& instance = *new ProcessStarts;
  return instance;
}

void ProcessStarts::Install(HMODULE plugin) {
  HookImport(plugin, "kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&HookCreateProcessW));
  HookImport(plugin, "kernel32.dll", "CloseHandle", reinterpret_cast<void*>(&HookCloseHandle));
}

bool ProcessStarts::Record(const wchar_t* commandLine) {
  m_commandLines.push_back(commandLine ? commandLine : L"(null)");
  // Runs before the mode is read, so a callback that calls RefuseAll refuses this very start.
  if (onStart) onStart(commandLine);
  return m_mode != Mode::kRefuse;
}

void ProcessStarts::Closed(HANDLE handle) {
  if (m_open.erase(handle)) {
    m_closed.insert(handle);
  } else if (m_closed.count(handle)) {
    // A handle in neither set did not come from a pretended start and is not counted.
    ++m_doubleCloses;
  }
}

void ProcessStarts::ForgetHandles() {
  // These closes bypass the hook, so m_open stays unchanged during the loop.
  for (HANDLE handle : m_open) CloseHandle(handle);
  m_open.clear();
  m_closed.clear();
  m_doubleCloses = 0;
}

}  // namespace testing_support
