#include <wchar.h>

#include "host/text.h"
#include "plugin/plugin.h"
#include "plugin/report.h"

namespace dropwell {
namespace {

constexpr const wchar_t* kScannedBars[] = {L"Standard", L"Property Bar", L"Status Bar", L"Toolbox"};
constexpr wchar_t kButtonBar[] = L"Standard";
constexpr wchar_t kCategoryId[] = L"ab489730-8791-45d2-a825-b78bbe0d6a5d";
constexpr wchar_t kIconFile[] = L"Plugins\\DwlApp.ico";

// A bar's controls, looked up from the application. The members go in
// reverse: controls, bar, bar collection, then the name.
struct BarChain {
  BarChain(VGCore::IHostApplication& app, const wchar_t* barName) {
    name.SetText(barName);
    bars = app.Toolbars();
    bar = bars->BarByName(name.get());
    controls = bar->BarControls();
  }

  Variant name;
  ComPtr<VGCore::IHostCommandBars> bars;
  ComPtr<VGCore::IHostCommandBar> bar;
  ComPtr<VGCore::IHostControls> controls;
};

Bstr Concat(const Bstr& head, const wchar_t* tail, UINT tailLength) {
  const UINT headLength = head.length();
  Bstr joined = Bstr::Allocate(headLength + tailLength);
  wmemcpy(wmemcpy(joined.get(), head.get(), headLength) + headLength, tail, tailLength);
  return joined;
}

}  // namespace

HRESULT CWelcomeScreenPlugin::Activate() noexcept {
  const KeepAlive keepAlive(*this);
  const ComPtr<VGCore::IHostApplication> app = HoldApp();
  const ULONG deactivations = m_cDeactivations;
  for (const wchar_t* barName : kScannedBars) {
    FindExistingButton(barName);
    // A failed scan shows a box, and the host may have quit or switched us off behind it.
    if (!StillAttached(app) || DeactivatedSince(deactivations)) return S_OK;
  }

  try {
    const Bstr name = Bstr::Copy(kCommandName);
    app->RegisterCommand(name.get(), name.get(), name.get());
    if (!m_bButtonPresent) CreateButton(*app.get());
    m_dwEventCookie = static_cast<DWORD>(app->Subscribe(static_cast<IDispatch*>(this)));
  } catch (const _com_error& error) {  // GCOVR_EXCL_BR_LINE: nothing but _com_error is thrown inside
    ReportHostError(error);
  } catch (...) {
  }
  return S_OK;
}

void CWelcomeScreenPlugin::CreateButton(VGCore::IHostApplication& app) {
  ComPtr<VGCore::IHostControl> button;
  {
    const Bstr category = Bstr::Copy(kCategoryId);
    const Bstr command = Bstr::Copy(kCommandName);
    button = BarChain(app, kButtonBar).controls->AddButton(category.get(), command.get(), 0, VARIANT_TRUE);
  }
  // Plain concatenation: the host's folder text is trusted to end in a separator.
  const Bstr icon = Concat(app.InstallFolder(), kIconFile, ARRAYSIZE(kIconFile) - 1);
  button->SetIconFile(icon.get());
  const Bstr label = Bstr::Copy(kCommandName);
  button->put_Label(label.get());  // a failed write just leaves the button unlabelled
}

void CWelcomeScreenPlugin::FindExistingButton(const wchar_t* barName) noexcept {
  try {
    VGCore::IHostApplication& app = App();
    const long count = BarChain(app, barName).controls->ControlCount();
    for (long index = 1; index <= count; ++index) {
      // The host may rearrange its bars between calls, so nothing is reused.
      ComPtr<VGCore::IHostControl> control = BarChain(app, barName).controls->ControlAt(index);
      Bstr label;
      control->get_Label(label.put());  // a failed read leaves the label empty
      if (TextEquals(label.get(), kCommandName)) {
        m_bButtonPresent = TRUE;
        break;
      }
    }
  } catch (const _com_error& error) {  // GCOVR_EXCL_BR_LINE: nothing but _com_error is thrown inside
    ReportHostError(error);
  } catch (...) {
  }
}

HRESULT CWelcomeScreenPlugin::Deactivate() noexcept {
  const KeepAlive keepAlive(*this);
  ++m_cDeactivations;
  try {
    const ComPtr<VGCore::IHostApplication> app = HoldApp();
    app->Unsubscribe(static_cast<long>(m_dwEventCookie));
    const Bstr name = Bstr::Copy(kCommandName);
    app->UnregisterCommand(name.get());
  } catch (const _com_error& error) {  // GCOVR_EXCL_BR_LINE: nothing but _com_error is thrown inside
    ReportHostError(error);
  } catch (...) {
  }
  return S_OK;
}

}  // namespace dropwell
