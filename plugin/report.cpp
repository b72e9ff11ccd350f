#include "plugin/report.h"

#include <oleauto.h>
#include <wchar.h>

#include <new>

#include "host/bstr.h"

namespace dropwell {

void ReportHostError(const _com_error& error) noexcept {
  const Bstr description(error.Description());
  char* text = nullptr;
  if (const wchar_t* wide = description.get()) {
    // Up to the first null; a description that cannot be converted shows as empty.
    const int wideLength = static_cast<int>(wcslen(wide));
    const int size = ::WideCharToMultiByte(CP_ACP, 0, wide, wideLength, nullptr, 0, nullptr, nullptr);
    if (size > 0 && (text = new (std::nothrow) char[size + 1]) != nullptr) {
      const int written = ::WideCharToMultiByte(CP_ACP, 0, wide, wideLength, text, size, nullptr, nullptr);
      text[written > 0 ? written : 0] = '\0';
    }
  }
  ::MessageBoxA(nullptr, text ? text : "", "Error", MB_OK | MB_ICONERROR);
  delete[] text;
}

}  // namespace dropwell
