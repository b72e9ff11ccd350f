/*
 * Formats trace values as text and writes lines to standard output. Section and PrintBoxText go
 * through Print, which adds the line break and sends UTF-16 to a console or ToUtf8's bytes to
 * anything else. The formatters only return strings, and no state is shared.
 */
#include "tools/hostsim/trace.h"

#include <wchar.h>

namespace hostsim {
namespace {

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  // The first call only measures. With an explicit length no terminating null is counted, so bytes
  // holds exactly the text.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string bytes(size > 0 ? size : 0, '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), length, &bytes[0], size, nullptr, nullptr);
  return bytes;
}

}  // namespace

// A console gets UTF-16 as is; a pipe or file gets UTF-8, whatever the code page.
void Print(const std::wstring& line) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  const std::wstring text = line + L"\n";
  DWORD mode = 0;
  DWORD written = 0;
  if (GetConsoleMode(out, &mode)) {
    WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  } else {
    const std::string bytes = ToUtf8(text);
    WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
}

void Section(const std::wstring& title) { Print(L"\n-- " + title); }

std::wstring Hex(unsigned long value) {
  wchar_t buffer[16];
  swprintf(buffer, 16, L"0x%08lX", value);
  return buffer;
}

// Other success codes stay visible: S_FALSE prints as 0x00000001.
std::wstring Status(HRESULT hr) { return hr == S_OK ? L"S_OK" : Hex(static_cast<unsigned long>(hr)); }

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

std::wstring Bytes(size_t count) { return std::to_wstring(count) + (count == 1 ? L" byte" : L" bytes"); }

// A key of five characters shows four; one of four shows only the ellipsis.
std::wstring MaskKey(const std::wstring& key) { return key.substr(0, key.size() > 4 ? 4 : 0) + L"\u2026"; }

void PrintBoxText(const std::wstring& text) {
  size_t start = 0;
  for (;;) {
    // A text that ends in a line break gives a last empty line.
    const size_t end = text.find(L'\n', start);
    Print(L"     | " + text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
}

}  // namespace hostsim
