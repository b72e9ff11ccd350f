#pragma once

#include <windows.h>

#include <oleauto.h>

#include <utility>

#include "host/com_error.h"

namespace dropwell {

// Owns one BSTR and frees it with SysFreeString.
class Bstr {
 public:
  Bstr() noexcept = default;
  // Takes ownership. Do not pass a BSTR you still have to free yourself.
  explicit Bstr(BSTR owned) noexcept : m_text(owned) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Bstr(Bstr&& other) noexcept : m_text(other.release()) {}
  Bstr& operator=(Bstr&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Bstr() { reset(); }

  // A fresh copy; E_OUTOFMEMORY when the system cannot allocate it.
  static Bstr Copy(const wchar_t* text) {
    BSTR copy = ::SysAllocString(text);
    if (!copy) throw _com_error(E_OUTOFMEMORY);
    return Bstr(copy);
  }
  // Uninitialised text of `length` code units plus terminator.
  static Bstr Allocate(UINT length) {
    BSTR text = ::SysAllocStringLen(nullptr, length);
    if (!text) throw _com_error(E_OUTOFMEMORY);
    return Bstr(text);
  }

  BSTR get() const noexcept { return m_text; }
  UINT length() const noexcept { return ::SysStringLen(m_text); }
  bool empty() const noexcept { return length() == 0; }
  void reset(BSTR owned = nullptr) noexcept {
    BSTR old = std::exchange(m_text, owned);
    if (old) ::SysFreeString(old);
  }
  BSTR release() noexcept { return std::exchange(m_text, nullptr); }
  // For out-parameters: frees what was held, so a second read cannot leak.
  BSTR* put() noexcept {
    reset();
    return &m_text;
  }

 private:
  BSTR m_text = nullptr;
};

}  // namespace dropwell
