#pragma once

#include <stdint.h>

// The value GCC's stack protection checks each protected frame against. It
// starts as the default cookie of Microsoft's tools, and the plug-in's load
// configuration names it as the image's security cookie: the loader replaces
// it with a random value when it maps the DLL, before any code of it runs.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the compiler's name for it
extern "C" uintptr_t __stack_chk_guard;
