/*
 * Plays the session from start to end on one thread, calling the plug-in directly instead of
 * through a window. Setup and loading come first, and if either stops the judge, the rest is
 * skipped and only the verdict is returned. Otherwise the state query runs before the click, and
 * the checks for leftovers run after detaching. Message boxes opened on the way come back into
 * OnBox, which supplies the user's answer.
 */
#include "tools/hostsim/scripted.h"

#include "testing/message_boxes.h"
#include "tools/hostsim/trace.h"

namespace hostsim {
namespace {

using testing_support::Box;
using testing_support::MessageBoxes;

int OnBox(Session& session, const Box& box) {
  // Prints the host calls made before the box opened, so the trace keeps their true order.
  session.PrintNewCalls();
  const int answer = Answer(box.flags, session.options.cancel);
  Print(L"   message box " + Quoted(box.caption) + L" [" + ButtonsOf(box.flags) + L", " + IconOf(box.flags) +
        (box.ansi ? L", ANSI" : L"") + (box.owned ? L", owned" : L"") + L"]");
  PrintBoxText(box.text);
  Print(L"     -> the user clicks " + AnswerName(answer));
  return answer;
}

void QueryState(Session& session) {
  Section(L"the host asks whether \"Send by Dropwell\" is enabled");
  // Starts as false, so a query that leaves the answer untouched reads as disabled. VARIANT_TRUE
  // is -1, and an answer of 1 would fail the comparison too.
  VARIANT_BOOL answer = VARIANT_FALSE;
  const HRESULT hr = session.host.FireStateQuery(kCommand, &answer);
  Print(L"   Invoke(21, CommandStateQuery): " + Status(hr) + L", answer " +
        (answer == VARIANT_TRUE ? L"enabled (VARIANT_TRUE)" : L"disabled (" + std::to_wstring(answer) + L")"));
  session.judge.Expect(hr == S_OK, L"the state query is answered with S_OK");
  session.judge.Expect(answer == VARIANT_TRUE, L"the command is enabled");
  session.PrintNewCalls();
  session.judge.Expect(session.host.calls.empty(), L"the state query makes no host call");
  session.TakeCalls();
}

void Send(Session& session) {
  Section(L"the user clicks \"Send by Dropwell\"");
  // The list of shown boxes covers the whole session, so only those from this index on belong to
  // the click.
  const size_t boxesBefore = MessageBoxes::Get().shown().size();
  const HRESULT hr = session.host.FireCommandInvoked(kCommand);
  session.PrintNewCalls();
  Print(L"   Invoke(20, CommandInvoked): " + Status(hr));
  session.judge.Expect(hr == S_OK, L"the click is answered with S_OK");
  // Not before the click has returned, since the send runs with the session's TEMP.
  session.RestoreTemp();

  const std::vector<Box>& shown = MessageBoxes::Get().shown();
  std::vector<ExpectedBox> boxes;
  for (size_t i = boxesBefore; i < shown.size(); ++i)
    boxes.push_back({shown[i].caption, shown[i].text, shown[i].flags});
  session.CheckBoxes(boxes);
  session.CheckEffects();
}

}  // namespace

int PlayScripted(Session& session) {
  session.Setup();
  session.Load(true);
  if (!session.judge.stopped()) {
    Section(L"activate");
    // Installed before activation, so that an unexpected box there is answered and then caught by
    // the check below.
    MessageBoxes::Get().Respond([&session](const Box& box) { return OnBox(session, box); });
    session.Activate();
    session.judge.Expect(MessageBoxes::Get().shown().empty(), L"no message box on activation");
    QueryState(session);
    Send(session);
    Section(L"deactivate and detach");
    session.Finish(false);
    session.CheckReleased();
  }
  return session.Verdict();
}

}  // namespace hostsim
