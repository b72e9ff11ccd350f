#pragma once

#include <windows.h>

#include <oaidl.h>

namespace dropwell {

// A failed host call. Deliberately not MinGW's comdef.h version: that one is
// declared there but implemented nowhere.
class _com_error {
 public:
  // Takes over the caller's reference on `info` (may be null).
  explicit _com_error(HRESULT hr, IErrorInfo* info = nullptr) noexcept
      : m_hr(hr), m_pInfo(info) {}
  _com_error(const _com_error& other) noexcept
      : m_hr(other.m_hr), m_pInfo(other.m_pInfo) {
    if (m_pInfo) m_pInfo->AddRef();
  }
  _com_error& operator=(const _com_error& other) noexcept {
    if (this != &other) {
      if (other.m_pInfo) other.m_pInfo->AddRef();
      if (m_pInfo) m_pInfo->Release();
      m_hr = other.m_hr;
      m_pInfo = other.m_pInfo;
    }
    return *this;
  }
  ~_com_error() {
    if (m_pInfo) m_pInfo->Release();
  }

  HRESULT Error() const noexcept { return m_hr; }
  // Borrowed; stays owned by the error.
  IErrorInfo* ErrorInfo() const noexcept { return m_pInfo; }
  // The host's description, or null when there is none. The caller frees it.
  BSTR Description() const noexcept {
    BSTR text = nullptr;
    if (m_pInfo && FAILED(m_pInfo->GetDescription(&text))) text = nullptr;
    return text;
  }

 private:
  HRESULT m_hr;
  IErrorInfo* m_pInfo;
};

}  // namespace dropwell
