#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// What the stub delivery application saw when it was started.
struct DeliveryRun {
  std::wstring commandLine;        // GetCommandLineW(), exactly
  std::vector<std::wstring> args;  // as the C runtime parsed it, program first
  bool inheritedHandles = false;   // the recorder's inheritable handle was open in it
};

// The per-user registration of the delivery application, in the test's Wine
// prefix. Starts and ends with no registration at all.
class DeliveryRegistration {
 public:
  DeliveryRegistration();
  ~DeliveryRegistration();
  DeliveryRegistration(const DeliveryRegistration&) = delete;
  DeliveryRegistration& operator=(const DeliveryRegistration&) = delete;

  // Sets "DwlApp" to raw data of the given type.
  void SetRaw(DWORD type, const void* data, DWORD bytes);
  // Sets "DwlApp" to a terminated REG_SZ (or another string type).
  void SetPath(const std::wstring& path, DWORD type = REG_SZ);
  void RemoveValue();
  void RemoveKey();
};

// The 64-bit stub delivery application's path (DWL_STUB_EXE, or beside the tests).
std::wstring StubPath();

// Points the stub's record at a fresh file and waits for what it writes there.
// It sees the starts through ProcessStarts, so once the call that may start
// the stub has returned, a wait ends as soon as nothing can write any more:
// no start came, the start failed, or the process ended.
class DeliveryRecorder {
 public:
  DeliveryRecorder();
  ~DeliveryRecorder();
  DeliveryRecorder(const DeliveryRecorder&) = delete;
  DeliveryRecorder& operator=(const DeliveryRecorder&) = delete;
  // The run the stub recorded, waiting up to `ms` for a started process to
  // write it; false when none came. A started process can take many seconds
  // to write on a loaded machine, and only a failing test waits the whole time.
  bool Wait(DeliveryRun* run, DWORD ms = 60000) const;
  // True when no process was started and nothing recorded (for runs that must
  // not start it); `ms` is waited out only where starts go unseen.
  bool NothingWithin(DWORD ms) const;

 private:
  class Starts;
  std::unique_ptr<Starts> m_starts;
  std::wstring m_file;
  HANDLE m_probe = nullptr;  // inheritable: open in the stub only if it inherited its starter's handles
};

// A fresh, empty folder under the prefix's temporary folder.
std::wstring MakeScratchFolder(const wchar_t* name);

// Removes a folder and everything in it.
void RemoveTree(const std::wstring& folder);

}  // namespace testing_support
