/*
 * Keeps one list of reported rule breaks and one listener for the whole process. A break is stored
 * before the listener is called, so a listener that reads the list already finds the break it is
 * being told about.
 */
#include "testing/broken_rules.h"

namespace testing_support {
namespace {

struct Rules {
  std::vector<std::wstring> broken;
  BrokenRuleListener listener = nullptr;
};

Rules& Get() {
  static Rules* rules = new Rules;  // never destroyed, like the hooks that report here
  return *rules;
}

}  // namespace

void BreakRule(const std::wstring& what) {
  Get().broken.push_back(what);
  if (Get().listener) Get().listener(what);
}

const std::vector<std::wstring>& BrokenRules() { return Get().broken; }

void ForgetBrokenRules() { Get().broken.clear(); }

BrokenRuleListener ListenForBrokenRules(BrokenRuleListener listener) {
  const BrokenRuleListener previous = Get().listener;
  Get().listener = listener;
  return previous;
}

}  // namespace testing_support
