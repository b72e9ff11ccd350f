/*
 * Finds the dialogs open on the calling thread, turns their child controls into a BoxView and
 * answers them by posting a click. FindBoxes supplies the handles that ReadBox and PressButton
 * take. Both of these name a button through AnswerName on its control id, so a name read from a
 * view can be passed back to press that button. No state is kept between calls.
 */
#include "tools/hostsim/box_driver.h"

#include <algorithm>

#include "tools/hostsim/boxes.h"

namespace hostsim {
namespace {

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = L"";
  GetClassNameW(window, name, ARRAYSIZE(name));
  return name;
}

std::wstring TextOf(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(length + 1, L'\0');
  // The buffer has room for the terminator, which GetWindowTextW leaves out of its result: for
  // "Save" it holds 5 characters and is cut to 4. A failed read returns 0 and gives an empty
  // string.
  text.resize(GetWindowTextW(window, &text[0], length + 1));
  return text;
}

BOOL CALLBACK CollectChild(HWND child, LPARAM found) {
  reinterpret_cast<std::vector<HWND>*>(found)->push_back(child);
  return TRUE;
}

BOOL CALLBACK CollectBox(HWND window, LPARAM found) {
  if (IsWindowVisible(window) && ClassOf(window) == L"#32770")
    reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
  // TRUE keeps the enumeration going, so several open boxes are all collected.
  return TRUE;
}

std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> children;
  EnumChildWindows(parent, &CollectChild, reinterpret_cast<LPARAM>(&children));
  return children;
}

// The system's shared icons, which a box shows by their handles.
std::wstring IconName(HICON icon) {
  const struct {
    LPCWSTR id;
    const wchar_t* name;
  } icons[] = {{IDI_HAND, L"error icon"},
               {IDI_QUESTION, L"question icon"},
               {IDI_EXCLAMATION, L"warning icon"},
               {IDI_ASTERISK, L"information icon"}};
  // LoadIconW with a null module returns the shared handle of a system icon, so comparing handles
  // is enough and nothing has to be destroyed.
  for (const auto& known : icons)
    if (icon == LoadIconW(nullptr, known.id)) return known.name;
  return L"an icon of its own";
}

}  // namespace

std::vector<HWND> FindBoxes() {
  std::vector<HWND> boxes;
  EnumThreadWindows(GetCurrentThreadId(), &CollectBox, reinterpret_cast<LPARAM>(&boxes));
  return boxes;
}

BoxView ReadBox(HWND box) {
  BoxView view;
  view.caption = TextOf(box);
  view.icon = L"no icon";
  std::vector<std::pair<LONG, std::wstring>> buttons;
  for (HWND child : Children(box)) {
    if (!IsWindowVisible(child)) continue;
    const std::wstring kind = ClassOf(child);
    if (kind == L"Button") {
      RECT rect;
      GetWindowRect(child, &rect);
      // By its id: the system labels it in the user's language.
      buttons.push_back({rect.left, AnswerName(GetDlgCtrlID(child))});
    } else if (kind == L"Static") {
      // The low style bits hold the kind of static control, so they are masked before the
      // comparison. An icon control gives the icon; the others add their text.
      if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
        view.icon = IconName(reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0)));
      } else {
        view.text += TextOf(child);
      }
    }
  }
  // Children arrive in window order, not by position. Sorting on the left edge puts a button at
  // x=90 before one at x=180.
  std::sort(buttons.begin(), buttons.end());
  for (const auto& button : buttons) view.buttons.push_back(button.second);
  return view;
}

// True means a matching visible button was found; the click may still be waiting in the queue when
// this returns.
bool PressButton(HWND box, const std::wstring& text) {
  for (HWND child : Children(box)) {
    if (IsWindowVisible(child) && ClassOf(child) == L"Button" && AnswerName(GetDlgCtrlID(child)) == text) {
      // Posted, as the user's click is: the box's own loop delivers it.
      PostMessageW(child, BM_CLICK, 0, 0);
      return true;
    }
  }
  return false;
}

}  // namespace hostsim
