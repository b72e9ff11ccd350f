#include "tests/child_process.h"

#include <stdio.h>

#include <gtest/gtest.h>

#include "testing/plugin_module.h"
#include "testing/scoped_environment.h"

namespace testing_support {
namespace {

constexpr DWORD kChildMs = 60000;

LONG WINAPI SawException(EXCEPTION_POINTERS* info) {
  const auto* at = static_cast<const BYTE*>(info->ExceptionRecord->ExceptionAddress);
#if defined(_WIN64)
  const unsigned long code = static_cast<unsigned long>(info->ContextRecord->Rcx);
#else
  const unsigned long code = info->ContextRecord->Ecx;
#endif
  fprintf(stderr, "a handler saw 0x%08lX at an instruction %02X %02X with ecx %lu\n",
          static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode), at[0], at[1], code);
  fflush(stderr);
  return EXCEPTION_CONTINUE_SEARCH;
}

// Without a debugger the filter ends the process with the exception's code:
// otherwise Wine starts its own.
LONG WINAPI EndWithTheCode(EXCEPTION_POINTERS* info) {
  SawException(info);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void ReportExceptionsHandlersSee() {
  AddVectoredExceptionHandler(1, &SawException);
  SetUnhandledExceptionFilter(&EndWithTheCode);
}

ChildRun RunThisCaseInAChild(const wchar_t* variable, const std::wstring& folder, const std::wstring& plugin) {
  ChildRun run;
  const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test.test_suite_name()) + "." + test.name();
  const std::wstring exe = testing_support::ProgramFolder() + L"dropwell-tests.exe";
  std::wstring commandLine = L"\"" + exe + L"\" --gtest_filter=" + std::wstring(filter.begin(), filter.end());
  const std::wstring log = folder + L"\\child.log";
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  const HANDLE output = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    CREATE_ALWAYS, 0, nullptr);
  if (output == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot make the child's output file, error " << GetLastError();
    return run;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process = {};
#if defined(_WIN64)
  const DWORD flags = DEBUG_ONLY_THIS_PROCESS;
#else
  const DWORD flags = 0;
#endif
  BOOL started = FALSE;
  {
    testing_support::ScopedEnvironment restored(variable);
    testing_support::ScopedEnvironment restoredPlugin(L"DWL_TEST_PLUGIN");
    SetEnvironmentVariableW(variable, folder.c_str());
    SetEnvironmentVariableW(L"DWL_TEST_PLUGIN", plugin.empty() ? nullptr : plugin.c_str());
    started = CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                             &startup, &process);
  }
  CloseHandle(output);
  if (!started) {
    ADD_FAILURE() << "cannot start the child, error " << GetLastError();
    return run;
  }
#if defined(_WIN64)
  DEBUG_EVENT event;
  while (!run.ended && WaitForDebugEvent(&event, kChildMs)) {
    DWORD answer = DBG_CONTINUE;
    if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT && event.u.CreateProcessInfo.hFile) {
      CloseHandle(event.u.CreateProcessInfo.hFile);
    } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && event.u.LoadDll.hFile) {
      CloseHandle(event.u.LoadDll.hFile);
    } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
      const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
      const DWORD count = record.NumberParameters < EXCEPTION_MAXIMUM_PARAMETERS ? record.NumberParameters
                                                                                  : EXCEPTION_MAXIMUM_PARAMETERS;
      run.exceptions.push_back({record.ExceptionCode, event.u.Exception.dwFirstChance != 0, record.ExceptionFlags,
                                {record.ExceptionInformation, record.ExceptionInformation + count}});
      // The loader's breakpoint is the debugger's; the child's own handlers
      // get every other exception as they would without one.
      if (record.ExceptionCode != EXCEPTION_BREAKPOINT) answer = DBG_EXCEPTION_NOT_HANDLED;
    } else if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
      run.ended = true;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer);
  }
  if (!run.ended) DebugActiveProcessStop(process.dwProcessId);
#else
  run.ended = WaitForSingleObject(process.hProcess, kChildMs) == WAIT_OBJECT_0;
#endif
  if (!run.ended) TerminateProcess(process.hProcess, 1);
  WaitForSingleObject(process.hProcess, kChildMs);
  GetExitCodeProcess(process.hProcess, &run.status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  const HANDLE input = CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  char buffer[4096];
  DWORD read = 0;
  while (input != INVALID_HANDLE_VALUE && ReadFile(input, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    for (DWORD i = 0; i < read; ++i) {
      if (buffer[i] != '\r') run.output += buffer[i];
    }
  }
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  return run;
}

}  // namespace testing_support
