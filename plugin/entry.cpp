#include <new>

#include "plugin/plugin.h"

// The host finds this under "_AttachPlugin@4" (see the .def files). The result
// is 256 whether or not an object was made: callers look at *plugin.
extern "C" DWORD WINAPI AttachPlugin(VGCore::IVGAppPlugin** plugin) noexcept {
  if (plugin) *plugin = new (std::nothrow) dropwell::CWelcomeScreenPlugin();
  return 0x100;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
