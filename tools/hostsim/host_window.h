#pragma once

// The host's main window: the fake host's command bars drawn as strips of
// buttons around the active drawing. A click on a button fires its command
// at the plug-in from the window procedure, and every repaint asks the
// plug-in for the state of every button, as a host does on refresh.

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/fake_host.h"

namespace hostsim {

class HostWindow {
 public:
  // What the host does at the user's or the session's request, called from
  // the window procedure.
  struct Handlers {
    std::function<void()> start;                          // the host starts the plug-in
    std::function<void(const fake::FakeControl&)> click;  // a button is clicked
    std::function<void()> close;                          // the user closes the window
  };

  // What one repaint asked the plug-in.
  struct Repaint {
    int queries = 0;         // state queries delivered
    int failures = 0;        // of them, not answered with S_OK
    int ownQueries = 0;      // for buttons the plug-in added
    int ownEnabled = 0;      // of them, answered enabled
    int foreignChanged = 0;  // host commands whose state the plug-in changed
    size_t hostCalls = 0;    // host calls the plug-in made meanwhile
  };

  // `scale` multiplies every length, as a display at 200% does for 2.
  HostWindow(fake::Host& host, Handlers handlers, int scale = 1);
  ~HostWindow();
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  // Shows the window; false when there is no display to show it on.
  bool Create(const std::wstring& title);
  HWND hwnd() const { return m_hwnd; }
  // Asks the window, through its queue, to start the plug-in.
  void PostStart();
  // Posts a mouse click on the button of `command`, as the user's would come;
  // false when no such button is drawn.
  bool PostClick(const std::wstring& command);

  // Screen areas, for pictures.
  RECT WindowArea() const;
  RECT BarArea(const std::wstring& bar) const;

  int repaints() const { return m_repaints; }
  const Repaint& lastRepaint() const { return m_lastRepaint; }
  // Icon files the window loaded for buttons, and whether each loaded.
  const std::map<std::wstring, bool>& iconFiles() const { return m_iconFiles; }

 private:
  struct Button {
    RECT rect;
    const fake::FakeControl* control;
    std::wstring command;
  };

  static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void Layout();
  void Paint(HDC dc);
  void PaintButton(HDC dc, const Button& button, bool enabled);
  void PaintDrawing(HDC dc, const RECT& area);
  HICON IconFor(const std::wstring& path);
  const Button* ButtonAt(POINT point) const;
  int S(int length) const { return length * m_scale; }

  fake::Host& m_host;
  Handlers m_handlers;
  int m_scale;
  HWND m_hwnd = nullptr;
  HFONT m_font = nullptr;
  std::vector<Button> m_buttons;
  std::map<std::wstring, RECT> m_bars;
  std::map<std::wstring, HICON> m_icons;
  std::map<std::wstring, bool> m_iconFiles;
  std::wstring m_pressed;  // the command of the button held down
  int m_repaints = 0;
  Repaint m_lastRepaint;
};

}  // namespace hostsim
