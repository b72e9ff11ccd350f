#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace testing_support {

// Plays the part of a Windows that enforces Control Flow Guard, which Wine
// does not: when the loader maps a DLL marked GUARD_CF, it points the DLL's
// guard pointers (its load configuration names them) at a check of its own.
// This check looks each indirect call's target up in the image's guard
// function table (GuardCFFunctionTable, its count and stride in GuardFlags)
// and ends the process with the fast fail, as Windows does, when a target in
// the image is not there. A target in another image is that image's to guard
// (the fake host and Wine's DLLs have no table); where the flags say that the
// image's exports are suppressed, a target elsewhere must be one of the
// imports whose address the image takes.
class GuardCheck {
 public:
  // LoadLibraryW, with the check in place before any code of the DLL runs
  // (the loader's notification of the mapped image), or null.
  static HMODULE Load(const std::wstring& path);

  // Of the image loaded last: whether it carries a guard the check enforces,
  // the indirect calls it checked, the entries of its table, and the RVAs of
  // the targets in the image that calls reached.
  static bool Armed();
  static unsigned long long CallsChecked();
  static size_t TableEntries();
  static std::vector<DWORD> TargetsReached();
  // Whether the check was put in place before the DLL's entry point ran.
  static bool ArmedBeforeEntryPoint();
};

}  // namespace testing_support
