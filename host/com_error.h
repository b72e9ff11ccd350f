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
  // Raised and caught by reference, never copied: one owner of the reference.
  _com_error(const _com_error&) = delete;
  _com_error& operator=(const _com_error&) = delete;
  ~_com_error() {
    if (m_pInfo) m_pInfo->Release();
  }

  // The host's description, or null when there is none. The caller frees it.
  BSTR Description() const noexcept {
    BSTR text = nullptr;
    if (m_pInfo && FAILED(m_pInfo->GetDescription(&text))) text = nullptr;
    return text;
  }

 private:
  // Read by nothing here; a debugger shows it beside the description.
  [[maybe_unused]] HRESULT m_hr;
  IErrorInfo* m_pInfo;
};

}  // namespace dropwell
