#include "plugin/plugin.h"

#include <stdlib.h>

#include "send/send_document.h"

namespace dropwell {
namespace {

// Whether the plug-in's application field still names the application a send
// started with.
class AttachedApp final : public send::Attachment {
 public:
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): one caller, which passes the field by name
  AttachedApp(VGCore::IHostApplication* const& field, VGCore::IHostApplication* app) noexcept
      : m_field(field), m_app(app) {}
  bool Holds() const noexcept override { return m_field == m_app; }

 private:
  VGCore::IHostApplication* const& m_field;
  VGCore::IHostApplication* const m_app;
};

}  // namespace

void* CWelcomeScreenPlugin::operator new(size_t size, const std::nothrow_t&) noexcept {
  return malloc(size);
}

// NOLINTNEXTLINE(cert-dcl54-cpp): paired with the nothrow new (see the class)
void CWelcomeScreenPlugin::operator delete(void* block) noexcept { free(block); }

CWelcomeScreenPlugin::~CWelcomeScreenPlugin() {
  // A host that never detached still gets its reference back.
  DetachApplication();
}

HRESULT CWelcomeScreenPlugin::QueryInterface(REFIID riid, void** ppv) noexcept {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
      IsEqualIID(riid, VGCore::IID_IVGAppPlugin)) {
    *ppv = static_cast<VGCore::IVGAppPlugin*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG CWelcomeScreenPlugin::AddRef() noexcept { return ++m_cRef; }

ULONG CWelcomeScreenPlugin::Release() noexcept {
  const ULONG count = --m_cRef;
  if (count == 0) {
    delete this;  // GCOVR_EXCL_BR_LINE: delete's own test for a null pointer, which this never is
  }
  return count;
}

HRESULT CWelcomeScreenPlugin::GetTypeInfoCount(UINT*) noexcept { return E_NOTIMPL; }

HRESULT CWelcomeScreenPlugin::GetTypeInfo(UINT, LCID, ITypeInfo**) noexcept { return E_NOTIMPL; }

HRESULT CWelcomeScreenPlugin::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) noexcept {
  return E_NOTIMPL;
}

HRESULT CWelcomeScreenPlugin::AttachApplication(VGCore::IHostApplication* application) noexcept {
  // A second attach without a detach would otherwise leak the first reference.
  if (application) application->AddRef();
  if (m_pApp) m_pApp->Release();
  m_pApp = application;
  return S_OK;
}

HRESULT CWelcomeScreenPlugin::DetachApplication() noexcept {
  if (m_pApp) {
    m_pApp->Release();
    m_pApp = nullptr;
  }
  return S_OK;
}

VGCore::IHostApplication& CWelcomeScreenPlugin::App() const {
  // Called before AttachApplication (or after a null one): report, don't crash.
  if (!m_pApp) throw _com_error(E_POINTER);
  return *m_pApp;
}

void CWelcomeScreenPlugin::SendActiveDocument() {
  // Our own reference for the whole run: the host may detach while a box is open.
  const ComPtr<VGCore::IHostApplication> app = HoldApp();
  if (!app) throw _com_error(E_POINTER);
  send::SendActiveDocument(*app.get(), AttachedApp(m_pApp, app.get()));
}

}  // namespace dropwell
