#pragma once

#include <unknwn.h>

#include <utility>

#include "host/com_error.h"

namespace dropwell {

// Owns one interface reference. Using a null one through -> raises E_POINTER,
// which is how a host call that hands back nothing is reported.
template <class T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  // Safe on itself too: the reference is taken out before the old one goes.
  ComPtr& operator=(ComPtr&& other) noexcept {
    reset(std::exchange(other.m_p, nullptr));
    return *this;
  }
  ~ComPtr() { reset(); }

  // A reference of its own on an object the caller only borrows.
  static ComPtr Retain(T* borrowed) noexcept {
    if (borrowed) borrowed->AddRef();
    ComPtr held;
    held.m_p = borrowed;
    return held;
  }

  T* operator->() const {
    if (!m_p) throw _com_error(E_POINTER);
    return m_p;
  }
  T* get() const noexcept { return m_p; }
  explicit operator bool() const noexcept { return m_p != nullptr; }

  // Takes over a reference the caller already owns.
  void reset(T* owned = nullptr) noexcept {
    T* old = std::exchange(m_p, owned);
    if (old) old->Release();
  }
  T** put() noexcept {
    reset();
    return &m_p;
  }

 private:
  T* m_p = nullptr;
};

}  // namespace dropwell
