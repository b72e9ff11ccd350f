#pragma once

// Message boxes as the user meets them: what they say, which buttons they
// have, and how the session's user answers them.

#include <windows.h>

#include <string>
#include <vector>

namespace hostsim {

// Text `id` (send/message_ids.h) of the plug-in at `plugin` as this user
// meets it: from its own tables, in the language it chooses for the user.
std::wstring PluginText(const std::wstring& plugin, UINT id);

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
