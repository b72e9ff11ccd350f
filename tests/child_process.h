#pragma once

#include <windows.h>

#include <string>
#include <vector>

// The current test case run again in a child process of the test program,
// for what ends a process (a failed stack-cookie check, a call the guard
// refuses): the child finds `variable` set to its folder and does the
// dangerous part, the parent judges how it ended.
namespace testing_support {

// An exception as the child's debugger was told of it.
struct ChildException {
  DWORD code;
  bool firstChance;
  DWORD flags;
  std::vector<ULONG_PTR> parameters;
};

struct ChildRun {
  bool ended = false;
  DWORD status = 0;
  std::string output;  // its standard output and error, without CRs
  std::vector<ChildException> exceptions;

  // The output for a failure message, each line marked as the child's: its
  // GoogleTest lines must not read as this program's.
  std::string Shown() const {
    std::string shown = "the child's output:\n";
    size_t start = 0;
    while (start < output.size()) {
      const size_t end = output.find('\n', start);
      shown += "  child| " + output.substr(start, end - start) + "\n";
      start = end == std::string::npos ? output.size() : end + 1;
    }
    return shown;
  }
};

// The current case again, in a child process with `variable` set to `folder`
// (where its output goes) and, when `plugin` is given, DWL_TEST_PLUGIN to
// that file, which the child's PluginModule loads in place of the shipped
// DLL. The 64-bit child runs under this process as its debugger, which is
// told what ends it even when no handler in it is. Under the emulator that
// runs 32-bit programs here a debugger is told nothing (seen: not even the
// loader's breakpoint), so the 32-bit child runs on its own.
ChildRun RunThisCaseInAChild(const wchar_t* variable, const std::wstring& folder, const std::wstring& plugin = L"");

}  // namespace testing_support
