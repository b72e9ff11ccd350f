#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace testing_support {

// Puts an environment variable of this process back as it was when the
// holder ends, however the test changed it in between.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const wchar_t* name) : m_name(name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size > 0) {
      std::vector<wchar_t> value(size);
      const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
      m_value.assign(value.data(), length);
      m_had = true;
    }
  }
  ~ScopedEnvironment() { SetEnvironmentVariableW(m_name.c_str(), m_had ? m_value.c_str() : nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::wstring m_name;
  std::wstring m_value;
  bool m_had = false;
};

}  // namespace testing_support
