/*
 * Writes and removes the registry value the launcher reads for its program path, and collects what
 * a started stub writes down about its run. A recorder passes a fresh file's path and an event
 * handle through this process's environment, so it must exist before the start it is to see.
 * Waiting then polls that file and parses it, while an observer of process starts tells when no
 * further record can come, which ends the wait before its time limit.
 */
#include "testing/delivery_app.h"

#include "testing/fake_host.h"
#include "testing/plugin_module.h"
#include "testing/process_starts.h"

namespace testing_support {
namespace {

constexpr wchar_t kKey[] = L"Software\\Dropwell\\Settings";
constexpr wchar_t kValue[] = L"DwlApp";

std::wstring FromUtf8(const std::string& bytes) {
  if (bytes.empty()) return L"";
  const int size = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring text(size, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), &text[0], size);
  return text;
}

// The first line is the command line; later ones count only as "arg:" entries or the exact
// inherited-handles line. "x.exe -k\narg:-k\n" gives commandLine "x.exe -k" and one argument,
// "-k". Clearing args first keeps repeated polls from piling up arguments. Empty text returns
// false.
bool ParseRecord(const std::string& bytes, DeliveryRun* run) {
  const std::wstring text = FromUtf8(bytes);
  size_t start = 0;
  bool first = true;
  run->args.clear();
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring line = text.substr(start, end - start);
    if (first) {
      run->commandLine = line;
      first = false;
    } else if (line.compare(0, 4, L"arg:") == 0) {
      run->args.push_back(line.substr(4));
    } else if (line == L"inherited handles") {
      run->inheritedHandles = true;
    }
    start = end + 1;
  }
  return !first;
}

}  // namespace

// Clearing at both ends means a value left by an earlier run cannot leak into this one, nor this
// one's into the next.
DeliveryRegistration::DeliveryRegistration() { RemoveKey(); }

DeliveryRegistration::~DeliveryRegistration() { RemoveKey(); }

void DeliveryRegistration::SetRaw(DWORD type, const void* data, DWORD bytes) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
      ERROR_SUCCESS) {
    RegSetValueExW(key, kValue, 0, type, static_cast<const BYTE*>(data), bytes);
    RegCloseKey(key);
  }
}

void DeliveryRegistration::SetPath(const std::wstring& path, DWORD type) {
  // The size is in bytes and counts the terminator: a path of 5 characters is stored as 12 bytes.
  SetRaw(type, path.c_str(), static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
}

void DeliveryRegistration::RemoveValue() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, kValue);
    RegCloseKey(key);
  }
}

void DeliveryRegistration::RemoveKey() {
  RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
  RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Dropwell");  // only if nothing else is in it
}

std::wstring StubPath() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"DWL_STUB_EXE", path, MAX_PATH);
  // A result of MAX_PATH or more is the room needed, with nothing usable in the buffer; 0 means
  // unset or empty. Both fall through to the default.
  if (length > 0 && length < MAX_PATH) return path;
  return ProgramFolder() + L"dwl-stub.exe";
}

std::wstring MakeScratchFolder(const wchar_t* name) {
  static int serial = 0;
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // Process ids come again once the server restarts: pass over what an
  // earlier process left under the same name.
  for (;;) {
    const std::wstring folder = std::wstring(temp) + L"dropwell-" + std::to_wstring(GetCurrentProcessId()) +
                                L"-" + std::to_wstring(++serial) + L"-" + name;
    // Only a name already taken tries the next serial. Any other failure returns the path too, so
    // a returned path does not prove the folder exists.
    if (CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() != ERROR_ALREADY_EXISTS) return folder;
  }
}

// The starts made since the recorder was.
class DeliveryRecorder::Starts final : public ProcessStarts::Observer {
 public:
  Starts() { ProcessStarts::Get().Watch(this); }
  ~Starts() {
    ProcessStarts::Get().Unwatch(this);
    for (HANDLE process : m_processes) CloseHandle(process);
  }
  Starts(const Starts&) = delete;
  Starts& operator=(const Starts&) = delete;

  void Started(bool made, HANDLE process) override {
    if (!made) return;
    ++m_made;
    if (process) {
      // The handle is kept open until the destructor closes it, so Settled can still ask about a
      // process that has ended.
      m_processes.push_back(process);
    } else {
      m_unwatched = true;
    }
  }

  int made() const { return m_made; }

  // Nothing started since can still write: every start was seen, and each
  // process it made has ended.
  bool Settled() const {
    // With no starts at all this is true once starts are routed, so Wait returns without using up
    // its time.
    if (!ProcessStarts::Get().routed() || m_unwatched) return false;
    for (HANDLE process : m_processes) {
      if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return false;
    }
    return true;
  }

 private:
  std::vector<HANDLE> m_processes;
  int m_made = 0;
  bool m_unwatched = false;  // a process was made that cannot be waited for
};

void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  // Goes last, since only an empty folder can be removed.
  RemoveDirectoryW(folder.c_str());
}

DeliveryRecorder::DeliveryRecorder() : m_starts(new Starts) {
  m_file = MakeScratchFolder(L"record") + L"\\run.txt";
  SetEnvironmentVariableW(L"DWL_STUB_RECORD", m_file.c_str());
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  // Inheritable, so a child started with handle inheritance on would receive it under the same
  // value, which the variable carries in decimal.
  m_probe = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  SetEnvironmentVariableW(L"DWL_STUB_PROBE",
                          std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(m_probe))).c_str());
}

DeliveryRecorder::~DeliveryRecorder() {
  SetEnvironmentVariableW(L"DWL_STUB_PROBE", nullptr);
  if (m_probe) CloseHandle(m_probe);
  SetEnvironmentVariableW(L"DWL_STUB_RECORD", nullptr);
  DeleteFileW(m_file.c_str());
  RemoveDirectoryW(m_file.substr(0, m_file.find_last_of(L'\\')).c_str());
}

bool DeliveryRecorder::Wait(DeliveryRun* run, DWORD ms) const {
  // The stub replaces the file whole, so what is there is complete.
  const auto recorded = [&] {
    std::string bytes;
    return fake::ReadBytes(m_file, &bytes) && ParseRecord(bytes, run);
  };
  const DWORD start = GetTickCount();
  for (;;) {
    if (recorded()) return true;
    // The stub writes before it ends: one last look, and nothing more can come.
    if (m_starts->Settled()) return recorded();
    // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
    if (GetTickCount() - start > ms) return false;
    Sleep(20);
  }
}

bool DeliveryRecorder::NothingWithin(DWORD ms) const {
  // A start already made counts as something, even if it has recorded nothing yet.
  if (m_starts->made() > 0) return false;
  DeliveryRun run;
  return !Wait(&run, ms);
}

}  // namespace testing_support
