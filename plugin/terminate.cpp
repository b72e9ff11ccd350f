#include <stdlib.h>

// The library's default terminate handler prints the exception's demangled
// name to stderr, which a host has no console for, and pulls the demangler
// and printf machinery into the DLL. Nothing should reach it anyway: every
// entry point catches everything.
namespace __gnu_cxx {
// NOLINTNEXTLINE(bugprone-reserved-identifier): the library's name, replaced
void __verbose_terminate_handler() { abort(); }  // GCOVR_EXCL_LINE: reached only by an exception that escapes a barrier
}  // namespace __gnu_cxx
