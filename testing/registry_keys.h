#pragma once

#include <windows.h>

#include <set>

namespace testing_support {

// The registry keys the plug-in module opens and closes, seen through its
// import table, so a key left open shows.
class RegistryKeys {
 public:
  static RegistryKeys& Get();
  // Routes the module's RegOpenKeyW and RegCloseKey here. Idempotent.
  static void Install(HMODULE plugin);

  const std::set<HKEY>& open() const { return m_open; }
  int strayCloses() const { return m_strayCloses; }  // keys closed that it had not opened
  void Forget() {
    m_open.clear();
    m_strayCloses = 0;
  }

  // For the hooks.
  void Opened(HKEY key) { m_open.insert(key); }
  void Closed(HKEY key) {
    if (!m_open.erase(key)) ++m_strayCloses;
  }

 private:
  std::set<HKEY> m_open;
  int m_strayCloses = 0;
};

}  // namespace testing_support
