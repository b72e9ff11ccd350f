// The least a plug-in can be: the load and unload of this module is the floor
// the real one is measured against.

#include <windows.h>

#include "host/interfaces.h"

namespace {

// Each lifecycle call and Invoke returns S_OK at once and touches no state, so what the host
// spends here is the cost of the calls themselves.
class EmptyPlugin final : public VGCore::IVGAppPlugin {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = this;
    return S_OK;
  }
  // The counts are constants because g_plugin has static storage: Release never reports zero and
  // deletes nothing.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AttachApplication(VGCore::IHostApplication*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Activate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Deactivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DetachApplication() override { return S_OK; }
};

EmptyPlugin g_plugin;

}  // namespace

// The caller gets a pointer to g_plugin, which stays valid only while this module is loaded. A
// null argument is skipped and the return value is the same.
extern "C" DWORD WINAPI AttachPlugin(VGCore::IVGAppPlugin** plugin) {
  if (plugin) *plugin = &g_plugin;
  return 0x100;
}
