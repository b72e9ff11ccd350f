#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace testing_support {

// One message box call of the plug-in, as it went in and came back.
struct WatchedBox {
  bool ansi = false;  // MessageBoxA rather than MessageBoxW
  std::wstring caption;
  std::wstring text;
  UINT flags = 0;
  bool owned = false;     // an owner window was passed
  bool returned = false;  // the call has come back
  int result = 0;         // what it returned
};

// Sees the plug-in module's message boxes through its import table without
// answering them: user32 shows each box for real, the watch only notes what
// the plug-in asked for and what the call returned. For a host that runs a
// real message loop; MessageBoxes answers boxes instead.
class MessageBoxWatch {
 public:
  static MessageBoxWatch& Get();
  // Routes the module's MessageBoxA/W through the watch. Idempotent.
  static void Install(HMODULE plugin);

  void Reset() { m_calls.clear(); }
  const std::vector<WatchedBox>& calls() const { return m_calls; }

  // For the hooks: boxes nest (a box's loop may run the plug-in again), so
  // each call keeps its own index.
  size_t Begin(WatchedBox box) {
    m_calls.push_back(std::move(box));
    return m_calls.size() - 1;
  }
  void End(size_t index, int result) {
    m_calls[index].returned = true;
    m_calls[index].result = result;
  }

 private:
  std::vector<WatchedBox> m_calls;
};

}  // namespace testing_support
