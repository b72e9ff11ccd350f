// A DLL that takes from GCC's C++ runtime what the plug-in takes, its
// exceptions; -DWITH_STRING: a std::string too, whose members clang and GCC
// pass differently on i686.
#include <stdlib.h>
#ifdef WITH_STRING
#include <string>
#endif

// As the plug-in's: the library's own pulls in the demangler.
namespace __gnu_cxx {
void __verbose_terminate_handler() { abort(); }
}  // namespace __gnu_cxx

namespace {
struct Failure {
  int code;
};
}  // namespace

__declspec(dllexport) int Checked(int value) {
  try {
    if (value < 0) throw Failure{value};
    return value;
  } catch (const Failure& failure) {
    return failure.code;
  }
}

#ifdef WITH_STRING
__declspec(dllexport) unsigned Length(const char* text) { return static_cast<unsigned>(std::string(text).size()); }
#endif
