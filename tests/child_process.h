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

// In the child: each exception a handler still sees is told on its standard
// error ("a handler saw 0xC000001D at an instruction CD 29 with ecx 2"), and
// one that none handles ends the process with its code. Windows, and Wine's
// 64-bit side, end a process at a fast fail without a handler; under the
// emulator, Wine raises an illegal instruction at int 0x29 instead, which
// this tells the parent of.
void ReportExceptionsHandlersSee();

}  // namespace testing_support
