#pragma once

// Real message boxes, as the user meets them: found among the windows of this
// thread, read back from their controls, and answered with a button.

#include <windows.h>

#include <string>
#include <vector>

namespace hostsim {

struct BoxView {
  std::wstring caption;
  std::wstring text;
  std::vector<std::wstring> buttons;  // from left to right, named by their ids ("OK", "Cancel")
  std::wstring icon;                  // "question icon", ..., "no icon"
};

// The visible message boxes (dialog class #32770) of the calling thread.
std::vector<HWND> FindBoxes();
BoxView ReadBox(HWND box);
// Presses the box's button with that text, as a click would; false when the
// box has no such button.
bool PressButton(HWND box, const std::wstring& name);

}  // namespace hostsim
