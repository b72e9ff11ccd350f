/*
 * Plays the session in a real window on one thread, with a timer tick standing in for the user.
 * The timer fires in whichever loop is pumping, the host's or an open message box's, so a tick can
 * photograph and answer a box while the plug-in is still blocked inside it. Each tick deals with
 * an open box first and moves a small step machine on when there is none. The window calls back
 * for start, click and close, and these share counters with the tick. The results are judged after
 * the loop ends, except the activation checks, made while it runs.
 */
#include "tools/hostsim/window_session.h"

#include <wctype.h>

#include "testing/allocations.h"
#include "testing/box_watch.h"
#include "testing/plugin_module.h"
#include "testing/process_starts.h"
#include "tools/hostsim/box_driver.h"
#include "tools/hostsim/desktop.h"
#include "tools/hostsim/host_window.h"
#include "tools/hostsim/pictures.h"
#include "tools/hostsim/trace.h"

namespace hostsim {
namespace {

using testing_support::MessageBoxWatch;

// The waits below are counted in these ticks, so a wait of two is about 100 ms.
constexpr UINT kTickMs = 50;
constexpr DWORD kSessionLimitMs = 90000;
// The desktop's explorer on a starved machine, before the session starts.
constexpr DWORD kDesktopLimitMs = 60000;
// A box still open this long after WM_QUIT will not end by it.
constexpr DWORD kQuitLimitMs = 10000;
// A blank or failed capture has a colour or two; a window with text and
// icons has hundreds.
constexpr size_t kFewestColours = 32;

// One box window met on the screen. Entries stay after the box closes, because CheckBoxes later
// pairs them by index with the calls the watch recorded. `depth` is 1 for a box of the first click
// and 2 for one of a click made behind it; `ticks` advances only while the box is the topmost one.
struct SeenBox {
  HWND window;
  BoxView view;
  int depth;  // clicks running when it came
  int ticks = 0;
  bool pictured = false;
  std::wstring pressed = {};  // the button the user pressed, once pressed
};

class WindowPlay {
 public:
  // The callbacks capture `this`, so the object must stay where it is for as long as the window
  // lives.
  explicit WindowPlay(Session& session)
      : m_session(session),
        m_judge(session.judge),
        m_window(session.host, {[this] { Start(); }, [this](const fake::FakeControl& control) { Click(control); },
                                [this] { Close(); }},
                 session.options.scale) {}

  int Run();

 private:
  // Where the session stands between boxes. Advance moves through these in order and never goes
  // back.
  enum class Step { kShown, kStarting, kSending, kSent, kClosing };

  static void CALLBACK OnTick(HWND, UINT, UINT_PTR, DWORD);
  void Tick();
  bool HandleBoxes();
  void Advance();
  void Start();
  void Click(const fake::FakeControl& control);
  void Close();
  void Picture(const std::wstring& name, const RECT& area);
  void CheckRepaint();
  void CheckBoxes();
  void CheckQuit();
  void ListPictures();

  // A timer callback gets no pointer of ours, so the running play is found here. Null outside the
  // message loop, which makes a late tick do nothing.
  static WindowPlay* s_current;

  Session& m_session;
  Judge& m_judge;
  HostWindow m_window;
  DWORD m_begun = 0;
  Step m_step = Step::kShown;
  int m_wait = 0;            // ticks waited for the current step
  int m_repaintsBefore = 0;  // repaints when the current step began
  bool m_started = false;    // the host started the plug-in
  // Nesting depth of Click: 0 when idle, 1 during the first click, 2 while a second one runs
  // inside the first one's box.
  int m_clicksRunning = 0;
  int m_clicksDone = 0;
  bool m_clickPosted = false;  // a click of the user's on its way through the queue
  // Keeps the second click or the close behind the question from being made again on the next
  // tick.
  bool m_actedBehindBox = false;
  std::vector<SeenBox> m_boxes;
  // The type needs its namespace here, because the member function Picture hides it inside the
  // class.
  std::vector<hostsim::Picture> m_pictures;

  // The host quitting while the question is open.
  bool m_quit = false;
  DWORD m_quitAt = 0;
  // Only an address to ask the allocation record about; the object may be gone, so it must not be
  // dereferenced.
  const void* m_quitObject = nullptr;
  // Totals at the moment of the quit. CheckQuit subtracts them from the final totals to get what
  // the plug-in did afterwards.
  size_t m_callsAtQuit = 0, m_boxesAtQuit = 0, m_startsAtQuit = 0;
  bool m_freedWhenCallReturned = false;
};

WindowPlay* WindowPlay::s_current = nullptr;

// Sets the session up, pumps messages until WM_QUIT, then judges. A failure before the loop
// returns early with the verdict so far, as there is nothing to play.
int WindowPlay::Run() {
  m_session.Setup();
  m_session.Load(false);
  if (m_judge.stopped()) return m_session.Verdict();
  if (!CreateDirectoryW(m_session.options.pictures.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    m_judge.Fatal(L"cannot make the pictures' folder " + m_session.options.pictures);
    return m_session.Verdict();
  }

  Section(L"the host window");
  if (!m_judge.Require(m_window.Create(L"Drawing host (simulator) - " + m_session.leaf), L"the host window is shown",
                       L"no host window: the window mode needs a display (DISPLAY)"))
    return m_session.Verdict();
  Print(L"   shown on this thread, which loaded the plug-in; message loop running");
  Print(L"   pictures go to " + m_session.options.pictures);

  s_current = this;
  m_begun = GetTickCount();
  // With no window given, DispatchMessageW calls OnTick itself, so ticks go on inside a message
  // box's own loop on this thread. A timer handled by this loop alone would stop as soon as a box
  // opened.
  const UINT_PTR timer = SetTimer(nullptr, 0, kTickMs, &OnTick);
  MSG message;
  // Zero is WM_QUIT and -1 an error; both end the loop. A box ended by WM_QUIT posts it again, so
  // a quit met behind a box still arrives here.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  KillTimer(nullptr, timer);
  s_current = nullptr;
  m_session.RestoreTemp();

  // The checks that need the plug-in's counters come first; CheckReleased unloads it.
  if (m_quit) CheckQuit();
  CheckBoxes();
  m_session.CheckEffects();
  m_session.CheckReleased();
  ListPictures();
  return m_session.Verdict();
}

void CALLBACK WindowPlay::OnTick(HWND, UINT, UINT_PTR, DWORD) {
  if (s_current) s_current->Tick();
}

// Runs in whichever loop is pumping: the host's own, or a box's.
void WindowPlay::Tick() {
  // The unsigned difference stays right when the tick count wraps round to zero. The process is
  // ended outright because this may run inside a box's loop, where returning would only go back to
  // waiting.
  if (GetTickCount() - m_begun > kSessionLimitMs) {
    m_judge.Fatal(L"the session did not end within " + std::to_wstring(kSessionLimitMs / 1000) + L" s");
    ExitProcess(m_session.Verdict());
  }
  if (HandleBoxes()) return;
  Advance();
}

// True while a box is open: the session waits for the user to deal with it.
bool WindowPlay::HandleBoxes() {
  for (HWND window : FindBoxes()) {
    bool known = false;
    for (const SeenBox& box : m_boxes) known = known || box.window == window;
    if (known) continue;
    // Host calls made before the box opened are printed first, so the trace keeps the order in
    // which things happened.
    m_session.PrintNewCalls();
    SeenBox box = {window, ReadBox(window), m_clicksRunning};
    std::wstring buttons;
    for (const std::wstring& text : box.view.buttons) buttons += (buttons.empty() ? L"" : L"/") + text;
    Print(L"   message box " + Quoted(box.view.caption) + L" [" + buttons + L", " + box.view.icon +
          L"], a real window read back from the screen");
    PrintBoxText(box.view.text);
    m_boxes.push_back(box);
  }
  // The last live entry is the newest box. With two questions open that is the second one; once it
  // closes, the first is topmost again.
  SeenBox* top = nullptr;
  for (SeenBox& box : m_boxes)
    if (IsWindow(box.window)) top = &box;
  if (!top) return false;

  // One tick for the box to reach the screen, then its picture.
  if (++top->ticks < 2) return true;
  if (!top->pictured) {
    RECT area;
    GetWindowRect(top->window, &area);
    // The question is named by its icon, so its file name does not depend on the caption's
    // language.
    std::wstring name = top->view.icon == IconOf(MB_ICONQUESTION) ? L"question" : top->view.caption;
    for (wchar_t& c : name) c = towlower(c);
    Picture(name + L"-box", area);
    top->pictured = true;
    return true;
  }
  if (!top->pressed.empty()) return true;  // the press is on its way

  const Options& options = m_session.options;
  // Only the first box of the session is acted behind. If both options are set, the click is made
  // and the close is not.
  if (top == &m_boxes.front() && !m_actedBehindBox && (options.clickAgain || options.closeHost)) {
    m_actedBehindBox = true;
    if (options.clickAgain) {
      Print(L"     (the question stays open; the user clicks \"Send by Dropwell\" again)");
      m_clickPosted = m_judge.Require(m_window.PostClick(kCommand), L"the button can be clicked again",
                                      L"the host window has no \"Send by Dropwell\" button to click again");
    } else {
      Print(L"     (the question stays open; the user closes the host window)");
      // Posted, so the box's own loop delivers it. Windows gives out timer messages only when no
      // posted message waits, so the close is handled before the next tick could answer the
      // question.
      PostMessageW(m_window.hwnd(), WM_CLOSE, 0, 0);
    }
    return true;
  }
  // After the quit the user presses nothing: the question has to end by WM_QUIT alone, within the
  // limit.
  if (m_quit) {
    if (GetTickCount() - m_quitAt > kQuitLimitMs) {
      m_judge.Fatal(L"the question stayed open after WM_QUIT");
      ExitProcess(m_session.Verdict());
    }
    return true;
  }
  // A click behind this box must run to its end before the user answers.
  if (m_clickPosted || top->depth != m_clicksRunning) return true;

  bool hasCancel = false;
  for (const std::wstring& text : top->view.buttons) hasCancel = hasCancel || text == L"Cancel";
  // The cancel option applies only to boxes that offer Cancel; a box with OK alone still gets OK,
  // or it would never close.
  const std::wstring answer = options.cancel && hasCancel ? L"Cancel" : L"OK";
  if (!PressButton(top->window, answer)) {
    m_judge.Fatal(L"the box " + Quoted(top->view.caption) + L" has no " + answer + L" button");
    ExitProcess(m_session.Verdict());
  }
  Print(L"     -> the user clicks " + answer);
  // Stops later ticks from pressing again, and is what CheckBoxes compares with the call's result.
  top->pressed = answer;
  return true;
}

// The next step of the session, once no box is open.
void WindowPlay::Advance() {
  // Ticks spent with a box open do not count, since Tick returns before reaching this.
  ++m_wait;
  switch (m_step) {
    case Step::kShown:
      // A tick after the first paint, so it has reached the screen.
      if (m_window.repaints() < 1 || m_wait < 2) return;
      Picture(L"host-before-activation", m_window.WindowArea());
      Section(L"activate");
      // Noted before the start is posted, so that a repaint caused by the activation counts as a
      // new one.
      m_repaintsBefore = m_window.repaints();
      m_window.PostStart();
      m_step = Step::kStarting;
      m_wait = 0;
      return;
    case Step::kStarting:
      // Waits for the activation to finish and for a repaint after it; otherwise CheckRepaint and
      // the pictures would see the window from before the button was added.
      if (!m_started || m_window.repaints() <= m_repaintsBefore || m_wait < 2) return;
      CheckRepaint();
      Picture(L"host-after-activation", m_window.WindowArea());
      Picture(L"standard-bar", m_window.BarArea(L"Standard"));
      Section(L"the user clicks \"Send by Dropwell\"");
      m_clickPosted = m_judge.Require(m_window.PostClick(kCommand), L"the host window shows the plug-in's button",
                                      L"the host window has no \"Send by Dropwell\" button to click");
      m_step = Step::kSending;
      return;
    case Step::kSending:
      // All three matter. With a second click, its end leaves one done but one still running, so
      // the step holds until the first returns too. Before the posted click arrives, none is
      // running either.
      if (m_clickPosted || m_clicksRunning > 0 || m_clicksDone == 0) return;
      m_step = Step::kSent;
      m_repaintsBefore = m_window.repaints();
      m_wait = 0;
      // Forces a paint after the send, which the next step waits for. After a quit the window is
      // already destroyed.
      if (!m_quit) InvalidateRect(m_window.hwnd(), nullptr, FALSE);
      return;
    case Step::kSent:
      if (m_quit) return;  // the loop ends with the host's WM_QUIT
      if (m_window.repaints() <= m_repaintsBefore || m_wait < 2) return;
      Picture(L"host-after-send", m_window.WindowArea());
      PostMessageW(m_window.hwnd(), WM_CLOSE, 0, 0);
      m_step = Step::kClosing;
      return;
    case Step::kClosing: return;
  }
}

// Called by the window once the posted start arrives. The started flag is set whatever the checks
// found, so the step machine can go on.
void WindowPlay::Start() {
  m_session.Activate();
  m_judge.Expect(MessageBoxWatch::Get().calls().empty(), L"no message box on activation");
  m_started = true;
}

// Can be entered again: the plug-in's call does not return while its box is open, and the box's
// loop may deliver a second click. The posted flag is cleared first because ticks refuse to answer
// a box while it is set.
void WindowPlay::Click(const fake::FakeControl& control) {
  m_clickPosted = false;
  const bool outer = ++m_clicksRunning == 1;
  if (!outer) Print(L"   the window procedure delivers the second click inside the question's loop");
  const HRESULT hr = m_session.host.FireCommandInvoked(control.command.c_str());
  m_session.PrintNewCalls();
  Print(L"   Invoke(20, CommandInvoked) from the window procedure: " + Status(hr) + (outer ? L"" : L" (second click)"));
  m_judge.Expect(hr == S_OK, outer ? L"the click is answered with S_OK" : L"the second click is answered with S_OK");
  --m_clicksRunning;
  ++m_clicksDone;
  // Asked as soon as the outermost call is over, the point by which an object released behind a
  // box must be gone.
  if (outer && m_quit) m_freedWhenCallReturned = testing_support::Allocations::Get().IsFreed(m_quitObject);
}

// The user closes the host window: the host lets go of the plug-in and quits,
// whether or not a box of the plug-in is still open.
void WindowPlay::Close() {
  // A click still running means that a box's loop, not the host's, delivered the close.
  const bool behindBox = m_clicksRunning > 0;
  Section(behindBox ? L"the host quits while the question is open" : L"the user closes the host window");
  // Read before Finish, which lets go of the plug-in.
  m_quitObject = m_session.plugin;
  m_session.Finish(behindBox);
  if (behindBox) {
    m_quit = true;
    m_quitAt = GetTickCount();
    // Taken after Finish, so calls made while the host lets go are not held against the plug-in.
    // Moving `printed` along makes the next print show later calls only.
    m_callsAtQuit = m_session.host.calls.size();
    m_session.printed = m_callsAtQuit;
    m_boxesAtQuit = MessageBoxWatch::Get().calls().size();
    m_startsAtQuit = testing_support::ProcessStarts::Get().commandLines().size();
  }
  Print(L"   the host destroys its window and posts WM_QUIT");
  DestroyWindow(m_window.hwnd());
}

void WindowPlay::Picture(const std::wstring& name, const RECT& area) {
  wchar_t serial[8];
  // Numbers follow the order of taking: the fourth picture, if it is the question, becomes
  // 04-question-box.png.
  swprintf(serial, 8, L"%02u-", static_cast<unsigned>(m_pictures.size() + 1));
  std::wstring file = serial + name + L".png";
  // A caption can become part of the name, so separators and colons are replaced to keep the file
  // inside the pictures' folder.
  for (wchar_t& c : file)
    if (c == L' ' || c == L'\\' || c == L'/' || c == L':') c = L'-';
  const hostsim::Picture picture = TakePicture(area, m_session.options.pictures + L"\\" + file);
  // Failed captures are kept as well, so that ListPictures counts them against the session.
  m_pictures.push_back(picture);
  Print(L"   picture " + file + L": " +
        (picture.error.empty() ? std::to_wstring(picture.width) + L"x" + std::to_wstring(picture.height) + L", " +
                                     std::to_wstring(picture.colours) + L" colours"
                               : picture.error));
}

void WindowPlay::CheckRepaint() {
  const HostWindow::Repaint& repaint = m_window.lastRepaint();
  Print(L"   the window repaints and asks the state of each of its " + std::to_wstring(repaint.queries) +
        L" buttons: Invoke(21, CommandStateQuery)");
  Print(std::wstring(L"   \"Send by Dropwell\": ") + (repaint.ownEnabled == 1 ? L"enabled" : L"not enabled"));
  m_judge.Expect(repaint.queries > 0 && repaint.failures == 0, L"every state query is answered with S_OK");
  m_judge.Expect(repaint.ownQueries == 1 && repaint.ownEnabled == 1, L"the plug-in's button is enabled");
  m_judge.Expect(repaint.foreignChanged == 0, L"the host's own commands keep the state the host gave them");
  m_judge.Expect(repaint.hostCalls == 0, L"the state queries make no host call");

  const auto& icons = m_window.iconFiles();
  std::wstring loaded;
  for (const auto& icon : icons) {
    Print(L"   button icon loaded from " + icon.first + (icon.second ? L"" : L": FAILED"));
    if (icon.second) loaded = icon.first;
  }
  std::wstring set;
  for (const fake::FakeControl* control : m_session.host.Bar(L"Standard")->controls)
    if (control->added) set = control->icon;
  // The path must not be empty: with no icon set and none loaded, the two empty strings would
  // compare equal.
  m_judge.Expect(icons.size() == 1 && !set.empty() && loaded == set,
                 L"the button's icon is loaded from the file the plug-in set (" + set + L")");
}

// What the boxes showed on the screen, and what the plug-in asked for.
void WindowPlay::CheckBoxes() {
  const std::vector<testing_support::WatchedBox>& calls = MessageBoxWatch::Get().calls();
  std::vector<ExpectedBox> asked;
  for (const auto& call : calls) asked.push_back({call.caption, call.text, call.flags});
  m_session.CheckBoxes(asked);

  const std::vector<ExpectedBox>& expected = m_session.boxes;
  // The counts are compared first, and the loop stops at the first difference, so the index stays
  // inside both lists.
  bool same = m_boxes.size() == expected.size();
  for (size_t i = 0; same && i < m_boxes.size(); ++i) {
    const BoxView& view = m_boxes[i].view;
    same = view.caption == expected[i].caption && view.text == expected[i].text &&
           view.buttons == ButtonTexts(expected[i].flags) && view.icon == IconOf(expected[i].flags);
  }
  m_judge.Expect(same, L"the boxes on the screen show those captions, texts, buttons and icons (" +
                           std::to_wstring(m_boxes.size()) + L" seen)");

  // Relies on both lists being in the order the boxes opened, which holds for nested boxes too, as
  // a box is noted when it appears and not when it closes.
  bool answered = m_boxes.size() == calls.size();
  for (size_t i = 0; answered && i < m_boxes.size(); ++i) {
    if (m_boxes[i].pressed.empty()) continue;  // left open for the quit
    answered = calls[i].returned && AnswerName(calls[i].result) == m_boxes[i].pressed;
  }
  m_judge.Expect(answered, L"each box returned the button the user pressed");
}

// Used only when the host quit behind a box. The plug-in may finish its interrupted call, but must
// not touch the host, show a box or start a process on the way out.
void WindowPlay::CheckQuit() {
  Section(L"after the host quit");
  const std::vector<testing_support::WatchedBox>& calls = MessageBoxWatch::Get().calls();
  if (!calls.empty()) {
    const testing_support::WatchedBox& question = calls.front();
    Print(std::wstring(L"   the question's MessageBoxW met WM_QUIT and returned ") +
          (question.returned ? std::to_wstring(question.result) + L" (" + AnswerName(question.result) + L")"
                             : L"nothing"));
    m_judge.Expect(question.returned, L"the question's MessageBoxW returns when its loop meets WM_QUIT");
  }
  const size_t hostCalls = m_session.host.calls.size() - m_callsAtQuit;
  m_session.PrintNewCalls();
  const size_t boxes = calls.size() - m_boxesAtQuit;
  const size_t starts = testing_support::ProcessStarts::Get().commandLines().size() - m_startsAtQuit;
  Print(L"   then the plug-in made " + std::to_wstring(hostCalls) + L" host calls, showed " + std::to_wstring(boxes) +
        L" boxes, started " + std::to_wstring(starts) + L" processes, and returned");
  m_judge.Expect(hostCalls == 0, L"no host call after the host quit");
  m_judge.Expect(boxes == 0, L"no box after the host quit");
  m_judge.Expect(starts == 0, L"no process started after the host quit");
  Print(std::wstring(L"   when the interrupted click returned, the plug-in object was ") +
        (m_freedWhenCallReturned ? L"destroyed" : L"still alive"));
  m_judge.Expect(m_freedWhenCallReturned, L"the plug-in object is destroyed once the interrupted call returns");
  m_judge.Expect(FindBoxes().empty(), L"no box is left open");
}

void WindowPlay::ListPictures() {
  Section(L"pictures, in " + m_session.options.pictures);
  for (const hostsim::Picture& picture : m_pictures) {
    const std::wstring name = fake::LeafOf(picture.path);
    Print(L"   " + name);
    // Looks for the file on disk as well, rather than relying on the capture's own report.
    const bool written = picture.error.empty() && GetFileAttributesW(picture.path.c_str()) != INVALID_FILE_ATTRIBUTES;
    m_judge.Expect(written && picture.colours >= kFewestColours,
                   L"the picture " + name + L" is written and not blank (" + std::to_wstring(picture.colours) +
                       L" colours" + (picture.error.empty() ? L"" : L"; " + picture.error) + L")");
  }
}

}  // namespace

// Wine picks a desktop's display driver when the desktop starts, and the
// default desktop may have been started by a process without a display: the
// session takes a desktop of its own, started from here, with the display.
// With no window manager Wine draws the title bars itself only for windows
// it does not leave to one.
// Wine makes that desktop 1024 by 768 unless told otherwise: a window drawn
// at 200% gets one of the same room, scaled.
std::wstring PrepareDisplay(int scale) {
  wchar_t path[MAX_PATH];
  const std::wstring exe(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
  // Keyed by this program's file name, so other programs under the same Wine user keep their
  // setting.
  const std::wstring key = L"Software\\Wine\\AppDefaults\\" + fake::LeafOf(exe) + L"\\X11 Driver";
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr) ==
      ERROR_SUCCESS) {
    // The size is in bytes and includes the terminator: two characters for "N".
    RegSetValueExW(handle, L"Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"N"), 2 * sizeof(wchar_t));
    RegCloseKey(handle);
  }
  // The process id keeps runs at the same time on separate desktops.
  const std::wstring name = L"hostsim-" + std::to_wstring(GetCurrentProcessId());
  if (scale > 1 && RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", 0, nullptr, 0,
                                   KEY_SET_VALUE, nullptr, &handle, nullptr) == ERROR_SUCCESS) {
    // A scale of 2 gives 2048x1536. It has to be written before MakeOwnDesktop starts the desktop
    // that reads it.
    const std::wstring size = std::to_wstring(1024 * scale) + L"x" + std::to_wstring(768 * scale);
    for (const std::wstring& desktop : {name, AgainName(name)})
      RegSetValueExW(handle, desktop.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(size.c_str()),
                     static_cast<DWORD>((size.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
  }
  return MakeOwnDesktop(name, kDesktopLimitMs).error;
}

// The temporary play lives until Run returns, so its window is gone before the caller destroys the
// session it refers to.
int PlayInWindow(Session& session) { return WindowPlay(session).Run(); }

}  // namespace hostsim
