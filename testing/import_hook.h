#pragma once

#include <windows.h>

namespace testing_support {

// Points `module`'s import of dll!function at `replacement` and returns what it
// pointed at before, or null when the module does not import that function.
// The DLL name compares without case, as the loader does.
void* HookImport(HMODULE module, const char* dll, const char* function, void* replacement);

}  // namespace testing_support
