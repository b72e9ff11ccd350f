#include "host/text.h"
#include "plugin/plugin.h"
#include "plugin/report.h"

namespace dropwell {
namespace {

// Event 18 and every other id are answered S_OK and change nothing.
enum : DISPID {
  kCommandInvoked = 20,
  kCommandStateQuery = 21,
};

// The host names commands by string value; anything else is not ours.
bool NamesOurCommand(const VARIANT& identifier) noexcept {
  return __builtin_expect(V_VT(&identifier) == VT_BSTR, 1) && BstrEquals(V_BSTR(&identifier), kCommandName);
}

}  // namespace

HRESULT CWelcomeScreenPlugin::Invoke(DISPID dispIdMember, REFIID, LCID, WORD,
                                     DISPPARAMS* pDispParams, VARIANT*, EXCEPINFO*,
                                     UINT*) noexcept {
  // The state query comes on every refresh of the host's interface and cannot
  // throw: answered first, outside the exception barrier.
  if (__builtin_expect(dispIdMember == kCommandStateQuery, 1)) {
    OnCommandStateQuery(pDispParams);
    return S_OK;
  }
  // Answered here: called for them, the barrier's function would build its
  // frame for nothing (clang calls it rather than jumping to it).
  if (dispIdMember != kCommandInvoked) return S_OK;
  return OnCommandInvokedEvent(pDispParams);
}

// Kept out of line so the state query's path stays free of the barrier's frame.
__attribute__((noinline)) HRESULT CWelcomeScreenPlugin::OnCommandInvokedEvent(const DISPPARAMS* pDispParams) noexcept {
  // The send shows boxes, behind which the host may let go of us.
  const KeepAlive keepAlive(*this);
  // Nothing may unwind into the host.
  try {
    OnCommandInvoked(pDispParams);
  } catch (const _com_error& error) {  // GCOVR_EXCL_BR_LINE: nothing but _com_error is thrown inside
    ReportHostError(error);
  } catch (...) {
  }
  return S_OK;
}

void CWelcomeScreenPlugin::OnCommandInvoked(const DISPPARAMS* params) {
  if (!params || params->cArgs != 1) return;
  if (NamesOurCommand(params->rgvarg[0])) SendActiveDocument();
}

// Asked on every refresh of the host's interface, mostly for other commands:
// no allocation, no host call.
inline void CWelcomeScreenPlugin::OnCommandStateQuery(const DISPPARAMS* params) const noexcept {
  if (__builtin_expect(!params || params->cArgs != 3, 0)) return;
  if (!NamesOurCommand(params->rgvarg[2])) return;
  const VARIANT& answer = params->rgvarg[1];
  if (V_VT(&answer) != (VT_BYREF | VT_BOOL) || !V_BOOLREF(&answer)) return;
  // Only the constructor sets the flag, and to TRUE.
  *V_BOOLREF(&answer) = m_bCommandEnabled ? VARIANT_TRUE : VARIANT_FALSE;  // GCOVR_EXCL_BR_LINE
}

}  // namespace dropwell
