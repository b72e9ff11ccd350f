#pragma once

// What both ways of playing a session share: the session's world on the fake
// host, the plug-in's life in it, and the judgement of what it left behind.
// The scripted mode calls the plug-in from here; the window mode from a real
// window's message loop.

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/delivery_app.h"
#include "testing/fake_host.h"
#include "tools/hostsim/boxes.h"
#include "tools/hostsim/judge.h"
#include "tools/hostsim/options.h"

namespace hostsim {

extern const wchar_t kCommand[];

// Where the send should end, from the options.
enum class Outcome { kNotSaved, kCancelled, kNoTemp, kCopiedNotDelivered, kDelivered, kHostQuit };

class Session {
 public:
  explicit Session(const Options& options) : options(options) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- steps; each does nothing once the judge has stopped

  // The fake host's bars and drawing, the registration, TEMP, and what the
  // options say should happen.
  void Setup();
  // Loads the plug-in as the host does; `answerBoxes` routes its message
  // boxes to the scripted user, otherwise they are shown for real.
  void Load(bool answerBoxes);
  // The host's Activate, traced and checked.
  void Activate();
  // The boxes of the send, in the order shown, against the expected ones.
  void CheckBoxes(const std::vector<ExpectedBox>& shown);
  // The drawing's file, the copy, what the host has open, the launches.
  void CheckEffects();
  // The host's Deactivate, DetachApplication and last Release. Inside a call
  // of the plug-in (the host quits behind a box) the object must live on
  // until that call returns.
  void Finish(bool insideCall);
  // References, texts and host slots once the plug-in is gone; unloads it.
  void CheckReleased();
  int Verdict() const { return judge.Verdict(); }
  // TEMP as it was before the session, once the plug-in has read it.
  void RestoreTemp();

  // ---- trace helpers

  // Host calls logged since the last print.
  void PrintNewCalls();
  void TakeCalls();

  const Options& options;
  Judge judge;
  // Made before TEMP changes: it makes its folder under TEMP.
  testing_support::DeliveryRecorder recorder;
  fake::Host host;
  std::vector<std::pair<std::wstring, size_t>> barSizes;
  fake::FakeDocument* document = nullptr;
  std::string original;  // the drawing's bytes before the session
  std::wstring leaf;
  std::wstring temp;

  // What the options say should happen.
  Outcome outcome = Outcome::kDelivered;
  bool savedInPlace = false;
  int launches = 0;
  std::vector<ExpectedBox> boxes;

  HMODULE module = nullptr;
  VGCore::IVGAppPlugin* plugin = nullptr;
  bool attached = false;
  size_t printed = 0;

 private:
  void TraceActivation();
  void TraceDelivery(const testing_support::DeliveryRun& run, const std::wstring& copy);
  bool MakeInstallFolder();
  void Expectations();

  std::wstring m_oldTemp;
  bool m_hadTemp = false;
  bool m_settingsKey = false;
};

}  // namespace hostsim
