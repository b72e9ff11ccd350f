#include "plugin/report.h"

#include <oleauto.h>
#include <wchar.h>

#include "host/bstr.h"
#include "send/messages.h"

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
  // The box is an ANSI one, for the host's text: a caption its code page
  // cannot carry (Russian on a Western system) is shown in English instead.
  const send::Message wideCaption = send::LoadMessage(IDS_ERROR_CAPTION);
  char caption[send::Message::kCapacity * 2];
  BOOL lossy = TRUE;  // also when the conversion fails outright
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wideCaption.c_str(), -1, caption, sizeof(caption), nullptr,
                        &lossy);
  ::MessageBoxA(nullptr, shown, lossy ? "Error" : caption, MB_OK | MB_ICONERROR);
}

}  // namespace dropwell
