#pragma once

#include <new>

#include "host/interfaces.h"

namespace dropwell {

// The command's identifier, caption, tooltip, button label and the only mark
// by which an existing button is recognised.
inline constexpr wchar_t kCommandName[] = L"Send by Dropwell";

// The object the host drives. One interface table serves as IUnknown,
// IDispatch and IVGAppPlugin; all calls arrive on the host's thread.
// Its interface has no virtual destructor, as COM's have none: the object is
// destroyed by its own Release, never deleted through the interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class CWelcomeScreenPlugin final : public VGCore::IVGAppPlugin {
 public:
  CWelcomeScreenPlugin() noexcept = default;
  CWelcomeScreenPlugin(const CWelcomeScreenPlugin&) = delete;
  CWelcomeScreenPlugin& operator=(const CWelcomeScreenPlugin&) = delete;

  // Straight from the heap: the library's nothrow new throws and catches
  // inside, and with the heap exhausted that throw itself can fail. Only the
  // nothrow form exists: it hides the plain one, so every object comes from
  // malloc and goes back through this delete.
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* block) noexcept;  // NOLINT(cert-dcl54-cpp): paired with the nothrow new

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) noexcept override;
  ULONG STDMETHODCALLTYPE AddRef() noexcept override;
  ULONG STDMETHODCALLTYPE Release() noexcept override;

  // IDispatch: no type information; events arrive by numeric id.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) noexcept override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) noexcept override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                          DISPID* rgDispId) noexcept override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                   DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                   EXCEPINFO* pExcepInfo, UINT* puArgErr) noexcept override;

  // IVGAppPlugin
  HRESULT STDMETHODCALLTYPE AttachApplication(VGCore::IHostApplication* application) noexcept override;
  HRESULT STDMETHODCALLTYPE Activate() noexcept override;
  HRESULT STDMETHODCALLTYPE Deactivate() noexcept override;
  HRESULT STDMETHODCALLTYPE DetachApplication() noexcept override;

  // The command's body, ending in send::LaunchDeliveryApp. Host errors leave
  // as _com_error.
  void SendActiveDocument();

 private:
  // A reference on the object for one call that can call out: a box lets the
  // host run, and the host may give up its last reference meanwhile.
  class KeepAlive {
   public:
    explicit KeepAlive(CWelcomeScreenPlugin& plugin) noexcept : m_plugin(plugin) { m_plugin.AddRef(); }
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;
    ~KeepAlive() { m_plugin.Release(); }

   private:
    CWelcomeScreenPlugin& m_plugin;
  };

  ~CWelcomeScreenPlugin();

  VGCore::IHostApplication& App() const;
  // The attached application with a reference of the caller's own (null when none).
  ComPtr<VGCore::IHostApplication> HoldApp() const noexcept {
    return ComPtr<VGCore::IHostApplication>::Retain(m_pApp);
  }
  // False once the host has taken back (or swapped) the application that an
  // operation started with; it can do so while one of our boxes is open.
  bool StillAttached(const ComPtr<VGCore::IHostApplication>& app) const noexcept {
    return m_pApp == app.get();
  }
  // Behind a box the host may also switch the plug-in off; what it switched
  // off must stay off.
  bool DeactivatedSince(ULONG deactivations) const noexcept { return m_cDeactivations != deactivations; }
  void FindExistingButton(const wchar_t* barName) noexcept;
  void CreateButton(VGCore::IHostApplication& app);
  HRESULT OnCommandInvokedEvent(const DISPPARAMS* pDispParams) noexcept;
  void OnCommandInvoked(const DISPPARAMS* params);
  void OnCommandStateQuery(const DISPPARAMS* params) const noexcept;

  VGCore::IHostApplication* m_pApp = nullptr;
  ULONG m_cRef = 1;
  DWORD m_dwEventCookie = 0;
  BOOL m_bCommandEnabled = TRUE;
  BOOL m_bButtonPresent = FALSE;
  ULONG m_cDeactivations = 0;
};
#pragma GCC diagnostic pop

}  // namespace dropwell
