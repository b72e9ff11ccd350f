/*
 * Hands out one shared IDispatch that accepts every Invoke without reading its arguments.
 * TrivialDispatch returns the same object on each call, and its constant reference counts mean
 * that no number of releases ends its life.
 */
#include "tools/bench/trivial_dispatch.h"

namespace bench {
namespace {

class Trivial final : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Only these two interfaces are offered. For any other, the pointer stays null, as COM
    // requires with E_NOINTERFACE.
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch)) return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    return S_OK;
  }
  // A static object: the count is never what keeps it alive.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return S_OK;
  }
};

}  // namespace

__attribute__((noinline)) IDispatch* TrivialDispatch() {
  static Trivial object;
  return &object;
}

}  // namespace bench
