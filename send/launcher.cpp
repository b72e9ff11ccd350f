#include "send/launcher.h"

#include <oleauto.h>
#include <wchar.h>

#include "host/bstr.h"
#include "send/app_key.h"
#include "send/messages.h"
#include "send/win_handles.h"

namespace dropwell::send {
namespace {

constexpr wchar_t kSettingsKey[] = L"Software\\Dropwell\\Settings\\";
constexpr wchar_t kAppValue[] = L"DwlApp";
constexpr DWORD kPathBytes = 520;
constexpr wchar_t kVersion[] = L"1.2.2";
constexpr wchar_t kClientId[] = L"CorelDRAW-1.2.2";

struct Piece {
  const wchar_t* text;
  size_t length;
};

template <size_t N>
constexpr Piece Literal(const wchar_t (&text)[N]) noexcept {
  return {text, N - 1};
}

}  // namespace

HRESULT LaunchDeliveryApp(BSTR path) noexcept {
  const UINT pathLength = ::SysStringLen(path);
  if (pathLength == 0) return E_FAIL;

  RegKey key;
  if (::RegOpenKeyW(HKEY_CURRENT_USER, kSettingsKey, key.put()) != ERROR_SUCCESS) return E_FAIL;

  wchar_t exe[kPathBytes / sizeof(wchar_t)] = {};
  DWORD bytes = kPathBytes;
  if (::RegQueryValueExW(key.get(), kAppValue, nullptr, nullptr, reinterpret_cast<BYTE*>(exe),
                         &bytes) != ERROR_SUCCESS) {
    ShowMessage(IDS_NO_DELIVERY_APP, IDS_ERROR_CAPTION, MB_ICONERROR);
    return E_FAIL;
  }
  // The data need not be a terminated string, nor a string at all: take only
  // what the query returned, up to its first null.
  const size_t exeLength = wcsnlen(exe, bytes / sizeof(wchar_t));

  const Piece pieces[] = {
      Literal(L"\""),       {exe, exeLength},      Literal(L"\" -k "), Literal(DROPWELL_APP_KEY_W),
      Literal(L" -v "),     Literal(kVersion),     Literal(L" -a "),   Literal(kClientId),
      Literal(L" -f \""),   {path, pathLength},    Literal(L"\" -s 5 "),
  };
  size_t length = 0;
  // cppcheck-suppress useStlAlgorithm ; a sum reads as plainly as a loop, without <numeric>
  for (const Piece& piece : pieces) length += piece.length;

  // CreateProcessW may write into its command line, so it gets a buffer of its own.
  Bstr commandLine(::SysAllocStringLen(nullptr, static_cast<UINT>(length)));
  if (!commandLine.get()) return E_FAIL;
  wchar_t* end = commandLine.get();
  for (const Piece& piece : pieces) end = wmemcpy(end, piece.text, piece.length) + piece.length;
  *end = L'\0';

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (::CreateProcessW(nullptr, commandLine.get(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &process)) {
    // Not waited for and not kept.
    Handle processHandle(process.hProcess);
    Handle threadHandle(process.hThread);
  }
  return S_OK;
}

}  // namespace dropwell::send
