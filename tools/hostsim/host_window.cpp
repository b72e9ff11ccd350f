/*
 * Draws the fake host's command bars and active drawing in a real window and turns mouse clicks
 * into calls of the caller's handlers. A paint first recomputes the button rectangles from the
 * bars' current controls, then asks a subscribed plug-in for each button's state and draws the
 * answer. Hit tests use the rectangles of the latest layout. Starting and clicking arrive as
 * queued messages and run inside the window procedure, where a handler may destroy the window, so
 * the handle is tested before it is used again. Create must succeed before anything is posted.
 */
#include "tools/hostsim/host_window.h"

#include <algorithm>

namespace hostsim {
namespace {

constexpr wchar_t kClass[] = L"DropwellHostSimulator";
// Messages from WM_APP upwards are left to applications, so this one cannot collide with a system
// message.
constexpr UINT kStartMessage = WM_APP + 1;

// Lengths at scale 1. They go through S() before use: at scale 2 the Standard bar is 116 pixels
// high.
constexpr int kStandardHeight = 58;
constexpr int kPropertyHeight = 32;
constexpr int kToolboxWidth = 108;
constexpr int kStatusHeight = 24;
constexpr int kGrip = 12;
constexpr int kIconSize = 32;

// Measures with the font selected into `dc`, so the caller has to select the window's font first.
int TextWidth(HDC dc, const std::wstring& text) {
  SIZE size = {};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  return size.cx;
}

void Fill(HDC dc, const RECT& rect, COLORREF colour) {
  const HBRUSH brush = CreateSolidBrush(colour);
  FillRect(dc, &rect, brush);
  DeleteObject(brush);
}

// DT_NOPREFIX draws an ampersand as it stands instead of underlining the next letter. `rect` is a
// copy because DrawTextW takes it as writable.
void Text(HDC dc, const std::wstring& text, RECT rect, UINT format, COLORREF colour) {
  SetTextColor(dc, colour);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect, format | DT_NOPREFIX);
}

}  // namespace

// Keeps a reference to `host`, which must outlive the window.
HostWindow::HostWindow(fake::Host& host, Handlers handlers, int scale)
    : m_host(host), m_handlers(std::move(handlers)), m_scale(scale) {}

HostWindow::~HostWindow() {
  // The window goes first: destroying it sends messages that still reach Handle and this object's
  // members.
  if (m_hwnd) DestroyWindow(m_hwnd);
  // Failed loads are cached as null and have nothing to destroy.
  for (const auto& icon : m_icons)
    if (icon.second) DestroyIcon(icon.second);
  if (m_font) DeleteObject(m_font);
}

bool HostWindow::Create(const std::wstring& title) {
  WNDCLASSW type = {};
  type.lpfnWndProc = &Procedure;
  type.hInstance = GetModuleHandleW(nullptr);
  type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  type.lpszClassName = kClass;
  // A second window in the process finds the class already registered; the call then fails and
  // creation uses the existing class.
  RegisterClassW(&type);
  // Smoothed, as a host's toolbars are drawn on today's screens.
  m_font = CreateFontW(S(-12), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Tahoma");
  // Scaled, but on the screen: the bars matter, not the drawing's room.
  const int width = std::min(S(1000), GetSystemMetrics(SM_CXSCREEN) - 48);
  // The 48 is twice the window's offset of 24. At scale 2 on a screen 1080 high, min(1200, 1032)
  // gives 1032.
  const int height = std::min(S(600), GetSystemMetrics(SM_CYSCREEN) - 48);
  // `this` travels as the creation parameter, which Procedure picks up in WM_NCCREATE.
  m_hwnd = CreateWindowExW(0, kClass, title.c_str(), WS_OVERLAPPEDWINDOW, 24, 24, width, height, nullptr, nullptr,
                           type.hInstance, this);
  if (!m_hwnd) return false;
  ShowWindow(m_hwnd, SW_SHOWNORMAL);
  // Paints without waiting for the message loop, so the first layout normally exists when Create
  // returns.
  UpdateWindow(m_hwnd);
  return true;
}

void HostWindow::PostStart() { PostMessageW(m_hwnd, kStartMessage, 0, 0); }

bool HostWindow::PostClick(const std::wstring& command) {
  // Buttons may have been added since the last paint, so the rectangles are computed afresh.
  Layout();
  for (const Button& button : m_buttons) {
    if (button.command != command) continue;
    // The middle of the button in client coordinates: edges at 12 and 68 give x = 40.
    const LPARAM at =
        MAKELPARAM((button.rect.left + button.rect.right) / 2, (button.rect.top + button.rect.bottom) / 2);
    // Both messages are needed in this order: the press only remembers the command, and the
    // release fires it.
    PostMessageW(m_hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(m_hwnd, WM_LBUTTONUP, 0, at);
    return true;
  }
  return false;
}

RECT HostWindow::WindowArea() const {
  RECT area = {};
  GetWindowRect(m_hwnd, &area);
  return area;
}

// The bar up to its last button.
RECT HostWindow::BarArea(const std::wstring& bar) const {
  // Before the first layout no bar is known and the area is empty.
  const auto found = m_bars.find(bar);
  if (found == m_bars.end()) return {};
  RECT area = found->second;
  // May be null even here, because Layout records a strip's area whether or not the host has the
  // bar.
  const fake::FakeBar* fakeBar = m_host.Bar(bar);
  LONG right = area.left;
  for (const Button& button : m_buttons)
    for (const fake::FakeControl* control : fakeBar ? fakeBar->controls : std::vector<fake::FakeControl*>())
      if (button.control == control) right = std::max(right, button.rect.right + S(6));
  // Only ever narrows the bar. One without buttons keeps its full width; a last button ending at
  // 640 gives 646 at scale 1.
  if (right > area.left) area.right = std::min(area.right, right);
  // A RECT is passed as two points, turning client into screen coordinates.
  MapWindowPoints(m_hwnd, nullptr, reinterpret_cast<POINT*>(&area), 2);
  return area;
}

LRESULT CALLBACK HostWindow::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* window = static_cast<HostWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    // Set before CreateWindowExW returns, since messages sent during creation already reach
    // Handle.
    window->m_hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
  }
  auto* window = reinterpret_cast<HostWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Some messages arrive before WM_NCCREATE, when no object is attached yet.
  if (!window) return DefWindowProcW(hwnd, message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    // Keeps the destructor from destroying the window a second time.
    window->m_hwnd = nullptr;
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  return window->Handle(message, wParam, lParam);
}

LRESULT HostWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  // A copy, because m_hwnd turns null when a handler destroys the window, and IsWindow needs the
  // old handle.
  const HWND hwnd = m_hwnd;
  switch (message) {
    case WM_ERASEBKGND: return 1;  // the paint covers every pixel
    case WM_PAINT: {
      PAINTSTRUCT paint;
      // BeginPaint also marks the area as painted; without it WM_PAINT would keep coming.
      const HDC dc = BeginPaint(hwnd, &paint);
      Paint(dc);
      EndPaint(hwnd, &paint);
      return 0;
    }
    case kStartMessage:
      if (m_handlers.start) m_handlers.start();
      if (IsWindow(hwnd)) InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case WM_LBUTTONDOWN: {
      // The casts to short keep the sign, as a captured mouse can be left of or above the window:
      // 0xFFFB is -5.
      const Button* button = ButtonAt({static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
      if (!button) return 0;
      // The command is kept rather than the button's address, which the next Layout makes invalid.
      m_pressed = button->command;
      // With the capture the release arrives here even when it happens outside the window.
      SetCapture(hwnd);
      InvalidateRect(hwnd, &button->rect, FALSE);
      return 0;
    }
    case WM_LBUTTONUP: {
      if (m_pressed.empty()) return 0;
      const std::wstring pressed = m_pressed;
      // Cleared before the handler runs, so repaints during the command do not show the button as
      // held down.
      m_pressed.clear();
      ReleaseCapture();
      InvalidateRect(hwnd, nullptr, FALSE);
      const Button* button = ButtonAt({static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
      // Moving off the button before letting go cancels the click.
      if (!button || button->command != pressed || !m_handlers.click) return 0;
      // The click runs the command to its end, boxes and all; the window may
      // be gone by then.
      const fake::FakeControl& control = *button->control;
      m_handlers.click(control);
      if (IsWindow(hwnd)) InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    }
    case WM_CLOSE:
      // With a handler set, closing is left to it and the window is not destroyed here.
      if (m_handlers.close) {
        m_handlers.close();
      } else {
        DestroyWindow(hwnd);
      }
      return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

// Bars as a user has them: Standard and the Property Bar across the top, the
// Toolbox down the left, the Status Bar along the bottom.
void HostWindow::Layout() {
  RECT client = {};
  GetClientRect(m_hwnd, &client);
  // Everything is rebuilt, which invalidates pointers that ButtonAt returned earlier.
  m_buttons.clear();
  m_bars.clear();
  const HDC dc = GetDC(m_hwnd);
  const HGDIOBJ oldFont = SelectObject(dc, m_font);
  // Records the strip's area and returns its controls; a bar the host lacks is still drawn,
  // without buttons.
  const auto place = [&](const wchar_t* name, const RECT& area) -> std::vector<fake::FakeControl*> {
    m_bars[name] = area;
    const fake::FakeBar* bar = m_host.Bar(name);
    return bar ? bar->controls : std::vector<fake::FakeControl*>();
  };
  // The host's own controls go by their label, those the plug-in added by their command.
  const auto command = [](const fake::FakeControl* control) {
    return control->added ? control->command : control->label;
  };

  int x = S(kGrip);
  for (const fake::FakeControl* control : place(L"Standard", {0, 0, client.right, S(kStandardHeight)})) {
    // At scale 1 an own label 40 wide gives max(50, 56) = 56, so the first button spans 12 to 68
    // and the next starts at 70.
    const int width = std::max(control->added ? S(44) : S(50), TextWidth(dc, control->label) + S(16));
    m_buttons.push_back({{x, S(4), x + width, S(kStandardHeight) - S(4)}, control, command(control)});
    x += width + S(2);
  }
  x = S(kGrip);
  for (const fake::FakeControl* control :
       place(L"Property Bar", {0, S(kStandardHeight), client.right, S(kStandardHeight) + S(kPropertyHeight)})) {
    const int width = TextWidth(dc, control->label) + S(18);
    m_buttons.push_back(
        {{x, S(kStandardHeight) + S(4), x + width, S(kStandardHeight) + S(kPropertyHeight) - S(4)}, control, command(control)});
    x += width + S(2);
  }
  // At scale 1 the column starts at 58 + 32 + 4 = 94; buttons 26 high in steps of 28 leave a gap
  // of 2.
  int y = S(kStandardHeight) + S(kPropertyHeight) + S(4);
  for (const fake::FakeControl* control :
       place(L"Toolbox", {0, S(kStandardHeight) + S(kPropertyHeight), S(kToolboxWidth), client.bottom - S(kStatusHeight)})) {
    m_buttons.push_back({{S(4), y, S(kToolboxWidth) - S(4), y + S(26)}, control, command(control)});
    y += S(28);
  }
  x = S(4);
  for (const fake::FakeControl* control :
       place(L"Status Bar", {0, client.bottom - S(kStatusHeight), client.right, client.bottom})) {
    const int width = TextWidth(dc, control->label) + S(28);
    m_buttons.push_back(
        {{x, client.bottom - S(kStatusHeight) + S(2), x + width, client.bottom - S(2)}, control, command(control)});
    x += width + S(2);
  }
  // The font must not stay selected in a context that is given back, as the destructor deletes it
  // later.
  SelectObject(dc, oldFont);
  ReleaseDC(m_hwnd, dc);
}

void HostWindow::Paint(HDC dc) {
  Layout();
  RECT client = {};
  GetClientRect(m_hwnd, &client);
  const HGDIOBJ oldFont = SelectObject(dc, m_font);
  SetBkMode(dc, TRANSPARENT);
  for (const auto& bar : m_bars) {
    RECT area = bar.second;
    Fill(dc, area, GetSysColor(COLOR_BTNFACE));
    DrawEdge(dc, &area, EDGE_ETCHED, bar.first == L"Toolbox" ? BF_RIGHT : BF_BOTTOM);
    if (bar.first == L"Standard" || bar.first == L"Property Bar") {
      RECT grip = {S(4), area.top + S(4), S(8), area.bottom - S(4)};
      DrawEdge(dc, &grip, BDR_RAISEDINNER, BF_RECT);
    }
  }

  // A host refreshes its buttons by asking each command's state: the
  // plug-in answers for its own and must leave the host's alone.
  Repaint repaint;
  // The log only needs its length noted: the growth during the queries is what the plug-in called.
  const size_t callsBefore = m_host.calls.size();
  for (const Button& button : m_buttons) {
    const bool own = button.control->added;
    VARIANT_BOOL enabled = own ? VARIANT_FALSE : VARIANT_TRUE;  // until the plug-in says otherwise
    // The preset differs by owner, so an unanswered query leaves an own button grey and a host
    // button enabled, and a change to a host button shows.
    const VARIANT_BOOL before = enabled;
    // Without a subscriber the counts stay at zero.
    if (m_host.sink) {
      const HRESULT hr = m_host.FireStateQuery(button.command.c_str(), &enabled);
      ++repaint.queries;
      // Success codes other than S_OK count as failures too.
      if (hr != S_OK) ++repaint.failures;
      if (own) {
        ++repaint.ownQueries;
        if (enabled == VARIANT_TRUE) ++repaint.ownEnabled;
      } else if (enabled != before) {
        ++repaint.foreignChanged;
      }
    }
    PaintButton(dc, button, enabled == VARIANT_TRUE);
  }
  repaint.hostCalls = m_host.calls.size() - callsBefore;

  const RECT drawing = {S(kToolboxWidth), S(kStandardHeight) + S(kPropertyHeight), client.right, client.bottom - S(kStatusHeight)};
  PaintDrawing(dc, drawing);
  SelectObject(dc, oldFont);
  ++m_repaints;
  // Stored once the counts are complete, so lastRepaint() does not show a half-finished paint.
  m_lastRepaint = repaint;
}

void HostWindow::PaintButton(HDC dc, const Button& button, bool enabled) {
  RECT rect = button.rect;
  const bool pressed = m_pressed == button.command;
  DrawEdge(dc, &rect, pressed ? BDR_SUNKENOUTER : BDR_RAISEDINNER, BF_RECT);
  const COLORREF colour = GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT);
  const fake::FakeControl& control = *button.control;
  // An icon that does not load is treated like none: the label then takes the whole button.
  const HICON icon = control.icon.empty() ? nullptr : IconFor(control.icon);
  if (!icon) {
    Text(dc, control.label, rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS, colour);
    return;
  }
  const int left = (rect.left + rect.right - S(kIconSize)) / 2;
  if (enabled) {
    DrawIconEx(dc, left, rect.top + S(3), icon, S(kIconSize), S(kIconSize), 0, nullptr, DI_NORMAL);
  } else {
    // DrawStateW greys the icon, which DrawIconEx has no flag for.
    DrawStateW(dc, nullptr, nullptr, reinterpret_cast<LPARAM>(icon), 0, left, rect.top + S(3), S(kIconSize), S(kIconSize),
               DST_ICON | DSS_DISABLED);
  }
  // What the icon leaves free: at scale 1 a Standard button spans 4 to 54, so its label gets 39 to
  // 53.
  const RECT label = {rect.left, rect.top + S(kIconSize) + S(3), rect.right, rect.bottom - S(1)};
  Text(dc, control.label, label, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS, colour);
}

// The active drawing on its page, as the host shows it.
void HostWindow::PaintDrawing(HDC dc, const RECT& area) {
  Fill(dc, area, RGB(112, 118, 128));
  const fake::FakeDocument* active = m_host.Active();
  // These lengths bypass S(), so the page keeps its size in pixels at any scale.
  const int width = 420, height = 280;
  const int left = (area.left + area.right - width) / 2, top = (area.top + area.bottom - height) / 2;
  // The shadow is drawn before the page, which then covers all but its offset edges.
  Fill(dc, {left + 6, top + 6, left + width + 6, top + height + 6}, RGB(64, 68, 76));
  const RECT page = {left, top, left + width, top + height};
  Fill(dc, page, RGB(255, 255, 255));
  if (!active) {
    Text(dc, L"No drawing open", page, DT_CENTER | DT_VCENTER | DT_SINGLELINE, RGB(96, 96, 96));
    return;
  }
  // The poster: sky, sea, a lighthouse.
  Fill(dc, {left + 20, top + 20, left + width - 20, top + 170}, RGB(164, 208, 240));
  Fill(dc, {left + 20, top + 170, left + width - 20, top + 210}, RGB(28, 92, 160));
  // Five bands of 22 reach from 60 down to 170, exactly where the sea begins.
  for (int band = 0; band < 5; ++band)
    Fill(dc, {left + 300, top + 60 + band * 22, left + 324, top + 82 + band * 22},
         band % 2 ? RGB(250, 250, 250) : RGB(200, 40, 40));
  Fill(dc, {left + 296, top + 48, left + 328, top + 60}, RGB(60, 60, 60));
  const std::wstring name = active->path.empty() ? active->title : fake::LeafOf(active->path);
  // Modification wins: a new drawing with edits reads as modified, not as never saved.
  const std::wstring state = active->modified == VARIANT_TRUE ? L"modified since it was saved"
                             : active->path.empty()           ? L"never saved"
                                                              : L"saved";
  Text(dc, name, {left + 20, top + 218, left + width - 20, top + 240}, DT_LEFT | DT_SINGLELINE, RGB(0, 0, 0));
  Text(dc, state + L" \u2014 " + std::to_wstring(m_host.openDocuments().size()) + L" open",
       {left + 20, top + 240, left + width - 20, top + 262}, DT_LEFT | DT_SINGLELINE, RGB(90, 90, 90));
}

// Loads each path once and keeps the handle for the destructor to destroy.
HICON HostWindow::IconFor(const std::wstring& path) {
  const auto known = m_icons.find(path);
  // A remembered null counts as known, so a missing file is not tried again on each repaint.
  if (known != m_icons.end()) return known->second;
  const HICON icon =
      static_cast<HICON>(LoadImageW(nullptr, path.c_str(), IMAGE_ICON, S(kIconSize), S(kIconSize), LR_LOADFROMFILE));
  m_icons[path] = icon;
  m_iconFiles[path] = icon != nullptr;
  return icon;
}

// The result points into m_buttons and holds only until the next Layout. Right and bottom edges
// lie outside a button.
const HostWindow::Button* HostWindow::ButtonAt(POINT point) const {
  for (const Button& button : m_buttons)
    if (PtInRect(&button.rect, point)) return &button;
  return nullptr;
}

}  // namespace hostsim
