// Stands in for the Dropwell delivery application: records how it was
// started, says what it would upload, and judges the command line.
//
// Exit codes: 0 well-formed command line, 2 malformed, 3 the record file
// named by DWL_STUB_RECORD could not be written.

#include <windows.h>

#include <stdlib.h>
#include <wchar.h>

#include <string>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitRecord = 3;

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string bytes(size > 0 ? size : 0, '\0');
  if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

// A console gets UTF-16 as is; a pipe or file gets UTF-8, whatever the code page.
void Print(DWORD which, const std::wstring& text) {
  const HANDLE out = ::GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  DWORD written = 0;
  if (::GetConsoleMode(out, &mode)) {
    ::WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  } else {
    const std::string bytes = ToUtf8(text);
    ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
}

bool WriteAll(HANDLE file, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(bytes.size() - done);
    if (!::WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

// Written beside the target and moved over it, so a reader polling for the
// record sees either nothing or all of it.
bool WriteRecord(const std::wstring& target, int argc, wchar_t** argv) {
  std::wstring text = ::GetCommandLineW();
  text += L'\n';
  for (int i = 0; i < argc; ++i) {
    text += L"arg:";
    text += argv[i];
    text += L'\n';
  }
  // A handle the recorder made inheritable is open here only if the starter
  // let this process inherit its handles.
  if (const wchar_t* probe = _wgetenv(L"DWL_STUB_PROBE"); probe && *probe) {
    DWORD flags = 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(wcstoull(probe, nullptr, 10)));
    if (::GetHandleInformation(handle, &flags)) text += L"inherited handles\n";
  }
  const std::string bytes = ToUtf8(text);

  const std::wstring temp = target + L"." + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
  const HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool written = WriteAll(file, bytes) && ::FlushFileBuffers(file);
  const bool closed = ::CloseHandle(file);
  if (written && closed &&
      ::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  ::DeleteFileW(temp.c_str());
  return false;
}

struct Switch {
  const wchar_t* name;
  const wchar_t* value = nullptr;
};

enum Index { kKey, kVersion, kClient, kFile, kS, kSwitchCount };

Switch* Find(const wchar_t* text, Switch (&switches)[kSwitchCount]) {
  for (Switch& known : switches) {
    if (wcscmp(text, known.name) == 0) return &known;
  }
  return nullptr;
}

// Empty when the command line is well formed, otherwise why not.
std::wstring Parse(int argc, wchar_t** argv, Switch (&switches)[kSwitchCount]) {
  for (int i = 1; i < argc; ++i) {
    Switch* matched = Find(argv[i], switches);
    // Argument texts other than switch names are not echoed: one may be the key.
    if (!matched) return L"unexpected argument #" + std::to_wstring(i);
    if (matched->value) return std::wstring(matched->name) + L" given more than once";
    if (i + 1 >= argc || argv[i + 1][0] == L'\0' || Find(argv[i + 1], switches)) {
      return std::wstring(matched->name) + L" is not followed by a value";
    }
    matched->value = argv[++i];
  }
  for (const Switch& known : switches) {
    if (!known.value) return std::wstring(known.name) + L" is missing";
  }
  return {};
}

// The first four characters, and never the whole key however short it is.
std::wstring MaskKey(const wchar_t* key) {
  const size_t length = wcslen(key);
  return std::wstring(key, length > 4 ? 4 : 0) + L"\u2026";
}

std::wstring DescribeFile(const wchar_t* path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!::GetFileAttributesExW(path, GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return L"file not found";
  }
  const unsigned long long size =
      (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return std::to_wstring(size) + L" bytes";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int exitCode = kExitOk;

  // Recorded before anything is judged: a malformed start is worth seeing too.
  if (const wchar_t* record = _wgetenv(L"DWL_STUB_RECORD"); record && *record) {
    if (!WriteRecord(record, argc, argv)) {
      Print(STD_ERROR_HANDLE, L"dwl-stub: cannot write the record file " + std::wstring(record) +
                                  L" (error " + std::to_wstring(::GetLastError()) + L")\n");
      exitCode = kExitRecord;
    }
  }

  Switch switches[kSwitchCount] = {{L"-k"}, {L"-v"}, {L"-a"}, {L"-f"}, {L"-s"}};
  const std::wstring problem = Parse(argc, argv, switches);
  if (!problem.empty()) {
    Print(STD_ERROR_HANDLE, L"dwl-stub: " + problem +
                                L"\nusage: dwl-stub -k KEY -v VERSION -a CLIENT -f FILE -s VALUE\n");
    return kExitUsage;
  }

  Print(STD_OUTPUT_HANDLE, std::wstring(L"Dropwell delivery (stub): would upload ") +
                               switches[kFile].value + L" (" + DescribeFile(switches[kFile].value) +
                               L") as " + switches[kClient].value + L" v" + switches[kVersion].value +
                               L", key " + MaskKey(switches[kKey].value) + L", -s " +
                               switches[kS].value + L"\n");
  return exitCode;
}
