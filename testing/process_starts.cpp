#include "testing/process_starts.h"

#include "testing/import_hook.h"

namespace testing_support {
namespace {

BOOL WINAPI HookCreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES process,
                               LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                               LPCWSTR folder, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION information) {
  if (!ProcessStarts::Get().Record(commandLine)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  return CreateProcessW(application, commandLine, process, thread, inherit, flags, environment, folder, startup,
                        information);
}

}  // namespace

ProcessStarts& ProcessStarts::Get() {
  // Never destroyed: the plug-in module may still call its hooks while the
  // process ends, after the program's own statics are gone.
  static ProcessStarts* instance = new ProcessStarts;
  return *instance;
}

void ProcessStarts::Install(HMODULE plugin) {
  HookImport(plugin, "kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&HookCreateProcessW));
}

bool ProcessStarts::Record(const wchar_t* commandLine) {
  m_commandLines.push_back(commandLine ? commandLine : L"(null)");
  return !m_refuse;
}

}  // namespace testing_support
