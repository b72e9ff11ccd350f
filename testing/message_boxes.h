#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A MessageBoxA text as the box shows it: read in the ANSI code page.
std::wstring FromAnsi(const char* text);

// One message box the plug-in asked for. Nothing is ever shown.
struct Box {
  bool ansi = false;       // MessageBoxA rather than MessageBoxW
  std::string ansiText;    // the bytes MessageBoxA received
  std::wstring text;       // MessageBoxW's text, or ansiText read in the ANSI code page
  std::wstring caption;
  UINT flags = 0;
  bool owned = false;      // an owner window was passed
};

// Records the plug-in's message boxes and answers them from a script.
class MessageBoxes {
 public:
  // Routes the module's MessageBoxA/W here. Idempotent.
  static void Install(HMODULE plugin);
  static MessageBoxes& Get();

  void Reset();
  // Answers for the next boxes, in order; IDOK once they are used up.
  void Answer(int result) { m_answers.push_back(result); }
  // Answers each box as it comes instead, for a user who reads it first. It
  // runs while the box is "open", so it may act as a live host would behind
  // the box, and may itself meet further boxes.
  void Respond(std::function<int(const Box&)> responder) { m_responder = std::move(responder); }

  const std::vector<Box>& shown() const { return m_shown; }

  int Record(Box box);

 private:
  std::vector<Box> m_shown;
  std::deque<int> m_answers;
  std::function<int(const Box&)> m_responder;
};

}  // namespace testing_support
