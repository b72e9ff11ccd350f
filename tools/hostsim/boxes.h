#pragma once

// Message boxes as the user meets them: what they say, which buttons they
// have, and how the session's user answers them.

#include <windows.h>

#include <string>
#include <vector>

namespace hostsim {

extern const wchar_t kQuestion[];
extern const wchar_t kNotSaved[];
extern const wchar_t kNoTemp[];
extern const wchar_t kNoDelivery[];

struct ExpectedBox {
  std::wstring caption;
  std::wstring text;
  UINT flags;
};

// OK to a lone OK, the session's answer otherwise.
int Answer(UINT flags, bool cancel);
// "OK/Cancel"
std::wstring ButtonsOf(UINT flags);
// The buttons' texts, as a box shows them from left to right.
std::vector<std::wstring> ButtonTexts(UINT flags);
// "question icon"
std::wstring IconOf(UINT flags);
std::wstring AnswerName(int answer);

}  // namespace hostsim
