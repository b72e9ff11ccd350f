#pragma once

#include <windows.h>

namespace dropwell {

// Closes an open registry key.
class RegKey {
 public:
  RegKey() noexcept = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() { reset(); }
  HKEY get() const noexcept { return m_key; }
  HKEY* put() noexcept {
    reset();
    return &m_key;
  }
  void reset() noexcept {
    if (m_key) ::RegCloseKey(m_key);
    m_key = nullptr;
  }

 private:
  HKEY m_key = nullptr;
};

// Closes a kernel handle. Only for a handle the system just handed out.
class Handle {
 public:
  explicit Handle(HANDLE owned) noexcept : m_handle(owned) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { ::CloseHandle(m_handle); }

 private:
  HANDLE m_handle;
};

}  // namespace dropwell
