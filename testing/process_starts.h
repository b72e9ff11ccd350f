#pragma once

#include <windows.h>

#include <set>
#include <string>
#include <vector>

namespace testing_support {

// Sees every process the plug-in module starts, through its import table. By
// default each start goes through; a test that only counts them can refuse
// them all instead, as a missing executable would, or have each start
// pretend to succeed with handles of its own that the plug-in must close.
class ProcessStarts {
 public:
  // Told of each start once it has returned: whether it made a process, and
  // a handle to it of the observer's own to close (null if none could be had).
  class Observer {
   public:
    virtual void Started(bool made, HANDLE process) = 0;

   protected:
    ~Observer() = default;
  };

  static ProcessStarts& Get();
  // Routes the module's CreateProcessW and CloseHandle here. Idempotent.
  static void Install(HMODULE plugin);
  // Routes only the module's CreateProcessW here: for a test program's own
  // code, whose other handles are none of this class's business.
  static void InstallStarts(HMODULE module);
  // True once a module's starts come here. Until then a start goes unseen,
  // and so does one through another function than CreateProcessW.
  bool routed() const { return m_routed; }

  void Watch(Observer* observer);
  void Unwatch(Observer* observer);

  enum class Mode { kStart, kRefuse, kPretend };

  void Reset() {
    m_commandLines.clear();
    m_mode = Mode::kStart;
  }
  void RefuseAll() { m_mode = Mode::kRefuse; }
  // Nothing starts; each start hands out two fresh handles as the process's.
  void Pretend() { m_mode = Mode::kPretend; }
  const std::vector<std::wstring>& commandLines() const { return m_commandLines; }
  // Handles handed out by pretended starts that the plug-in has not closed.
  const std::set<HANDLE>& openHandles() const { return m_open; }
  int doubleCloses() const { return m_doubleCloses; }
  void ForgetHandles();
  // Told of each start as it comes.
  void (*onStart)(const wchar_t* commandLine) = nullptr;

  // For the hooks.
  bool Record(const wchar_t* commandLine);
  void Tell(bool made, HANDLE process);
  Mode mode() const { return m_mode; }
  void HandedOut(HANDLE handle) {
    m_closed.erase(handle);  // handle values come again once closed
    m_open.insert(handle);
  }
  void Closed(HANDLE handle);

 private:
  std::vector<std::wstring> m_commandLines;
  Mode m_mode = Mode::kStart;
  std::set<HANDLE> m_open;
  std::set<HANDLE> m_closed;  // handed out and closed since ForgetHandles
  int m_doubleCloses = 0;
  std::vector<Observer*> m_observers;
  bool m_routed = false;
};

}  // namespace testing_support
