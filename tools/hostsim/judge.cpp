/*
 * Gathers check results in call order and turns them into a printed list and an exit code. A
 * failed Expect is only recorded, while a failed Require goes through Fatal, which also sets the
 * flag callers test before going on.
 */
#include "tools/hostsim/judge.h"

#include "tools/hostsim/trace.h"

namespace hostsim {

bool Judge::Expect(bool ok, const std::wstring& what) {
  m_checks.push_back({ok, ok ? what : L"expected: " + what});
  return ok;
}

void Judge::Fatal(const std::wstring& why) {
  m_checks.push_back({false, why});
  m_stopped = true;
  Print(L"   stopped: " + why);
}

bool Judge::Require(bool ok, const std::wstring& what, const std::wstring& whyNot) {
  if (ok) {
    m_checks.push_back({true, what});
  } else {
    Fatal(whyNot);
  }
  return ok;
}

int Judge::Verdict() const {
  Section(L"checks");
  std::wstring failures;
  for (const Check& check : m_checks) {
    Print(std::wstring(check.ok ? L"   ok    " : L"   FAIL  ") + check.what);
    // The verdict below rests on this text, so Fatal needs a non-empty reason.
    if (!check.ok) failures += (failures.empty() ? L"" : L"; ") + check.what;
  }
  Print(L"");
  if (failures.empty()) {
    Print(L"hostsim: session OK");
    return kExitOk;
  }
  Print(L"hostsim: session FAILED: " + failures);
  return kExitFailed;
}

}  // namespace hostsim
