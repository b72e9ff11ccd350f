#pragma once

#include <windows.h>

#include <string>

#include "host/interfaces.h"

namespace testing_support {

using AttachPluginFn = DWORD(WINAPI*)(VGCore::IVGAppPlugin**);

// The shipped plug-in, loaded from beside the test program the way the host
// loads it, with its message boxes routed to MessageBoxes and its languages
// to UiLanguages.
class PluginModule {
 public:
  static PluginModule& Get();

  HMODULE module() const { return m_module; }
  AttachPluginFn attach() const { return m_attach; }
  // A fresh plug-in object through the export; fails the test when none comes.
  VGCore::IVGAppPlugin* Create() const;

 private:
  PluginModule();
  HMODULE m_module = nullptr;
  AttachPluginFn m_attach = nullptr;
};

// The folder holding the running test program, with a trailing backslash.
std::wstring ProgramFolder();

}  // namespace testing_support
