// Every test fails where a COM rule is broken (a call without a reference, a
// freed block used), whichever fixture it runs in.

#include <gtest/gtest.h>

#include <string>

#include "testing/broken_rules.h"

namespace {

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

const bool kListening = [] {
  testing_support::ListenForBrokenRules([](const std::wstring& what) { ADD_FAILURE() << Narrow(what); });
  return true;
}();

}  // namespace
