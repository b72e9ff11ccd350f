#include "plugin/report.h"

#include <oleauto.h>
#include <wchar.h>

#include "host/bstr.h"

namespace dropwell {

void ReportHostError(const _com_error& error) noexcept {
  const Bstr description(error.Description());
  // A byte buffer with its own terminator, freed like any BSTR.
  Bstr text;
  if (const wchar_t* wide = description.get()) {
    // Up to the first null; a description that cannot be converted shows as empty.
    const int wideLength = static_cast<int>(wcslen(wide));
    const int size = ::WideCharToMultiByte(CP_ACP, 0, wide, wideLength, nullptr, 0, nullptr, nullptr);
    text.reset(::SysAllocStringByteLen(nullptr, static_cast<UINT>(size)));
    if (char* bytes = reinterpret_cast<char*>(text.get())) {
      // 0 bytes written (nothing to convert, or no conversion) leaves it empty.
      bytes[::WideCharToMultiByte(CP_ACP, 0, wide, wideLength, bytes, size, nullptr, nullptr)] = '\0';
    }
  }
  const char* shown = text.get() ? reinterpret_cast<const char*>(text.get()) : "";
  ::MessageBoxA(nullptr, shown, "Error", MB_OK | MB_ICONERROR);
}

}  // namespace dropwell
