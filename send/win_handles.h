#pragma once

#include <windows.h>

namespace dropwell {

// Closes an open registry key.
class RegKey {
 public:
  RegKey() noexcept = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (m_key) ::RegCloseKey(m_key);
  }
  HKEY get() const noexcept { return m_key; }
  HKEY* put() noexcept {
    if (m_key) ::RegCloseKey(m_key);
    m_key = nullptr;
    return &m_key;
  }

 private:
  HKEY m_key = nullptr;
};

// Closes a kernel handle.
class Handle {
 public:
  explicit Handle(HANDLE owned = nullptr) noexcept : m_handle(owned) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (m_handle) ::CloseHandle(m_handle);
  }

 private:
  HANDLE m_handle;
};

}  // namespace dropwell
