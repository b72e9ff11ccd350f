// The plug-in's life in the host: loaded, attached, activated, and given back.

#include "testing/allocations.h"
#include "testing/box_watch.h"
#include "testing/guard_check.h"
#include "testing/message_boxes.h"
#include "testing/plugin_module.h"
#include "testing/process_starts.h"
#include "tools/hostsim/session.h"
#include "tools/hostsim/trace.h"

namespace hostsim {

// Used twice in Activate: as the label the added button must carry and as the name the command
// must be registered under.
const wchar_t kCommand[] = L"Send by Dropwell";

namespace {
// Appended to host.installFolder with no separator between them, so that folder has to end with
// its own backslash.
constexpr wchar_t kIconFile[] = L"Plugins\\DwlApp.ico";
}  // namespace

// Gives back whatever a session that stopped early still holds; after Finish and CheckReleased the
// members are cleared and nothing is left to do. The order matters: detach needs a live object,
// and the object's code lives in the module, so FreeLibrary comes last.
Session::~Session() {
  if (plugin) {
    if (attached) plugin->DetachApplication();
    plugin->Release();
  }
  if (module) FreeLibrary(module);
}

// `printed` is the index of the first call not yet shown, so repeated use prints each recorded
// call once.
void Session::PrintNewCalls() {
  for (; printed < host.calls.size(); ++printed) Print(L"   host: " + host.calls[printed]);
}

// Both go back together: an index left beyond the emptied list would make PrintNewCalls skip the
// calls that follow.
void Session::TakeCalls() {
  host.calls.clear();
  printed = 0;
}

void Session::Load(bool answerBoxes) {
  if (judge.stopped()) return;
  Section(L"load");
  // Under the check a Windows that enforces Control Flow Guard runs.
  module = testing_support::GuardCheck::Load(options.plugin);
  if (!judge.Require(module != nullptr, L"the plug-in loads",
                     L"the plug-in does not load (LoadLibraryW error " + std::to_wstring(GetLastError()) + L")"))
    return;
  Print(L"   LoadLibraryW: " + options.plugin);
  // The exported name carries the 32-bit stdcall decoration: a leading underscore and 4 bytes of
  // arguments, here the one out pointer.
  const auto attach = reinterpret_cast<testing_support::AttachPluginFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "_AttachPlugin@4")));
  if (!judge.Require(attach != nullptr, L"the plug-in exports _AttachPlugin@4",
                     L"the plug-in does not export _AttachPlugin@4"))
    return;
  // One of the two box hooks goes in, never both, and before the plug-in's entry point runs, so
  // that a box shown while attaching is already covered.
  if (answerBoxes) {
    testing_support::MessageBoxes::Get().Reset();
    testing_support::MessageBoxes::Install(module);
  } else {
    testing_support::MessageBoxWatch::Get().Reset();
    testing_support::MessageBoxWatch::Install(module);
  }
  // Every start goes through; the session only sees them.
  testing_support::ProcessStarts::Get().Reset();
  testing_support::ProcessStarts::Install(module);
  // Installed ahead of the attach call, so the BSTR counts that CheckReleased judges cover the
  // plug-in's work from its first call on.
  testing_support::Allocations::Install(module);
  testing_support::Allocations::Get().Reset();

  const DWORD result = attach(&plugin);
  Print(L"   _AttachPlugin@4 returned " + std::to_wstring(result) + (plugin ? L" and an object" : L" and no object"));
  // A wrong return value only counts against the verdict, while a missing object ends the session,
  // since every later step calls through it.
  judge.Expect(result == 256, L"_AttachPlugin@4 returns 256");
  if (!judge.Require(plugin != nullptr, L"_AttachPlugin@4 hands out a plug-in object",
                     L"_AttachPlugin@4 hands out no plug-in object"))
    return;
  const HRESULT hr = plugin->AttachApplication(host.app());
  Print(L"   AttachApplication: " + Status(hr));
  // Only S_OK counts as attached; another success code such as S_FALSE fails the step, and the
  // destructor then makes no DetachApplication call.
  attached = hr == S_OK;
  judge.Require(attached, L"AttachApplication succeeds", L"AttachApplication fails with " + Status(hr));
}

void Session::Activate() {
  if (judge.stopped()) return;
  // Starts from an empty list, so that TraceActivation reports and totals the calls made by
  // Activate alone.
  TakeCalls();
  const HRESULT hr = plugin->Activate();
  TraceActivation();
  Print(L"   Activate: " + Status(hr));
  judge.Expect(hr == S_OK, L"Activate succeeds");

  const fake::FakeControl* button = nullptr;
  int added = 0;
  std::wstring where;
  // Looks through every known bar, not just the expected one, so a button on the wrong bar or a
  // second button is found too. `button` and `where` keep the last one seen.
  for (const auto& bar : barSizes) {
    const fake::FakeBar* fakeBar = host.Bar(bar.first);
    for (size_t i = 0; i < fakeBar->controls.size(); ++i) {
      if (!fakeBar->controls[i]->added) continue;
      ++added;
      button = fakeBar->controls[i];
      where = bar.first;
      Print(L"   button added on " + Quoted(bar.first) + L" at position " + std::to_wstring(i + 1) + L": label " +
            Quoted(button->label) + L", icon " + Quoted(button->icon));
    }
  }
  const std::wstring icon = host.installFolder + kIconFile;
  // The details are checked only for exactly one button: with none, `button` is still null, and
  // with several it would be just the last.
  if (judge.Expect(added == 1, L"one button added on activation (found " + std::to_wstring(added) + L")")) {
    judge.Expect(where == L"Standard", L"the button is on \"Standard\"");
    judge.Expect(button->label == kCommand, L"the button is labelled \"Send by Dropwell\"");
    judge.Expect(button->icon == icon, L"the button's icon is " + icon);
  }
  judge.Expect(host.registered.count(kCommand) == 1, L"the command is registered");
  Print(std::wstring(L"   subscribed for events: ") +
        (host.sink ? L"yes, cookie " + Hex(static_cast<unsigned long>(host.cookie)) : L"no"));
  judge.Expect(host.sink != nullptr, L"the plug-in subscribes for events");
}

// The scans are dozens of small calls: one line per bar instead.
void Session::TraceActivation() {
  struct Line {
    std::wstring text;
    std::wstring bar;  // a scan's bar, empty for a plain call
    int labels = 0;
  };
  std::vector<Line> lines;
  std::wstring bar;
  for (size_t i = printed; i < host.calls.size(); ++i) {
    const std::wstring& call = host.calls[i];
    // The prefix is 10 characters and the closing parenthesis one more: BarByName(Standard) has
    // 19, so 19 - 11 = 8 are kept, "Standard".
    if (call.compare(0, 10, L"BarByName(") == 0) {
      bar = call.substr(10, call.size() - 11);
    } else if (call == L"ControlCount") {
      // Each count opens a new scan line, so a bar scanned twice is shown twice.
      lines.push_back({L"", bar});
    } else if (call == L"Label") {
      // Labels go to the latest line only while it belongs to the current bar; a plain call in
      // between has an empty bar and ends the scan's tally.
      if (!lines.empty() && lines.back().bar == bar) ++lines.back().labels;
    } else if (call != L"Toolbars" && call != L"BarControls" && call.compare(0, 10, L"ControlAt(") != 0) {
      lines.push_back({L"host: " + call, L""});
    }
  }
  for (const Line& line : lines) {
    if (line.bar.empty()) {
      Print(L"   " + line.text);
      continue;
    }
    size_t controls = 0;
    // The size comes from the session's own record of the bar, not from the trace; a bar not in it
    // shows 0 controls.
    for (const auto& known : barSizes)
      if (known.first == line.bar) controls = known.second;
    Print(L"   scanned " + Quoted(line.bar) + L": " + std::to_wstring(controls) + L" controls, read " +
          std::to_wstring(line.labels) + L" labels");
  }
  Print(L"   (" + std::to_wstring(host.calls.size()) + L" host calls in all)");
  // Comes after the total above, which still needs the full list.
  TakeCalls();
}

// Needs the object from a successful Load. `insideCall` means a call into the plug-in is still on
// the stack, which changes what the final Release may leave behind.
void Session::Finish(bool insideCall) {
  TakeCalls();
  HRESULT hr = plugin->Deactivate();
  PrintNewCalls();
  Print(L"   Deactivate: " + Status(hr));
  judge.Expect(hr == S_OK, L"Deactivate succeeds");
  judge.Expect(host.sink == nullptr, L"the plug-in unsubscribes");
  judge.Expect(host.registered.empty(), L"the command is unregistered");
  if (host.sink) {
    // The host drops a subscription still open when it shuts down.
    host.sink->Release();
    // Cleared so the subscription is not released a second time; the failed unsubscribe has
    // already been recorded above.
    host.sink = nullptr;
  }

  TakeCalls();
  hr = plugin->DetachApplication();
  // Cleared whatever the result, so the destructor does not detach again.
  attached = false;
  PrintNewCalls();
  Print(L"   DetachApplication: " + Status(hr));
  judge.Expect(hr == S_OK, L"DetachApplication succeeds");
  // Behind a box the running send still holds the application: judged once it returns.
  if (!insideCall) Print(L"   host references still held by the plug-in: " + std::to_wstring(host.OutstandingRefs()));

  // Kept only as an address to look up in Allocations; after the Release it may point to freed
  // memory and must not be called through.
  VGCore::IVGAppPlugin* const object = plugin;
  const ULONG left = plugin->Release();
  plugin = nullptr;
  Print(L"   final Release: " + std::to_wstring(left));
  if (insideCall) {
    // The running call holds the object until it returns.
    judge.Expect(left > 0 && !testing_support::Allocations::Get().IsFreed(object),
                 L"the final Release behind the box leaves the object to the call still running");
  } else {
    judge.Expect(left == 0, L"the final Release destroys the plug-in object");
  }
}

// Belongs after Finish, and after any call that was still running then has returned, because that
// call may hold references and strings of its own.
void Session::CheckReleased() {
  const long outstanding = host.OutstandingRefs();
  judge.Expect(outstanding == 0,
               L"every host reference is given back (" + std::to_wstring(outstanding) + L" still held)");
  std::wstring unreferenced;
  // The offending calls are appended to the check's text, which stays bare when there are none.
  for (const auto& call : host.unreferenced) unreferenced += L" " + call;
  judge.Expect(host.unreferenced.empty(), L"no host object called without a reference on it" + unreferenced);
  const auto& allocations = testing_support::Allocations::Get();
  judge.Expect(allocations.liveBstrs().empty(), L"every BSTR the plug-in owned is freed (" +
                                                    std::to_wstring(allocations.liveBstrs().size()) + L" left)");
  judge.Expect(allocations.strayFrees() == 0, L"no BSTR freed that the plug-in did not own");
  std::wstring unexpected;
  for (const auto& call : host.unexpected) unexpected += L" " + call;
  judge.Expect(host.unexpected.empty(), L"no call of a host slot the plug-in must not use" + unexpected);

  testing_support::MessageBoxes::Get().Reset();
  Print(std::wstring(L"   FreeLibrary: ") + (FreeLibrary(module) ? L"done" : L"failed"));
  // Keeps the destructor from freeing the module again; the result of FreeLibrary is printed but
  // not judged.
  module = nullptr;
}

}  // namespace hostsim
