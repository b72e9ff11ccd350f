#pragma once

#include <windows.h>

#include <oleauto.h>

#include "host/com_error.h"

namespace dropwell {

// Owns one VARIANT and clears it with VariantClear.
class Variant {
 public:
  // All VariantInit does, without importing it.
  Variant() noexcept { V_VT(&m_value) = VT_EMPTY; }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { ::VariantClear(&m_value); }

  // Becomes a VT_BSTR holding a copy of `text`; E_OUTOFMEMORY when it cannot.
  void SetText(const wchar_t* text) {
    BSTR copy = ::SysAllocString(text);
    if (!copy) throw _com_error(E_OUTOFMEMORY);
    ::VariantClear(&m_value);
    V_VT(&m_value) = VT_BSTR;
    V_BSTR(&m_value) = copy;
  }

  // Handed by value to the host, which does not take it over.
  const VARIANT& get() const noexcept { return m_value; }

 private:
  VARIANT m_value;
};

}  // namespace dropwell
