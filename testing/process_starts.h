#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace testing_support {

// Sees every process the plug-in module starts, through its import table. By
// default each start goes through; a test that only counts them can refuse
// them all instead, as a missing executable would.
class ProcessStarts {
 public:
  static ProcessStarts& Get();
  // Routes the module's CreateProcessW here. Idempotent.
  static void Install(HMODULE plugin);

  void Reset() {
    m_commandLines.clear();
    m_refuse = false;
  }
  void RefuseAll() { m_refuse = true; }
  const std::vector<std::wstring>& commandLines() const { return m_commandLines; }

  // For the hook.
  bool Record(const wchar_t* commandLine);

 private:
  std::vector<std::wstring> m_commandLines;
  bool m_refuse = false;
};

}  // namespace testing_support
