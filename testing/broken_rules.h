#pragma once

#include <string>
#include <vector>

namespace testing_support {

// Breaks of COM's rules that the fakes and hooks catch as they happen: a call
// on an object the plug-in holds no reference on, a freed block written to or
// freed again. Each is kept here and passed at once to the listener, so the
// tests fail where it happens, whatever fixture they use.
void BreakRule(const std::wstring& what);
const std::vector<std::wstring>& BrokenRules();
void ForgetBrokenRules();
using BrokenRuleListener = void (*)(const std::wstring& what);
// Returns the listener it replaces.
BrokenRuleListener ListenForBrokenRules(BrokenRuleListener listener);

}  // namespace testing_support
