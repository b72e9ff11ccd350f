#include "testing/message_boxes.h"

#include "testing/import_hook.h"

namespace testing_support {

std::wstring FromAnsi(const char* text) {
  if (!text) return L"";
  const int size = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  std::wstring wide(size > 0 ? size - 1 : 0, L'\0');
  if (size > 1) MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], size);
  return wide;
}

namespace {

int WINAPI FakeMessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT flags) {
  Box box;
  box.ansi = true;
  box.ansiText = text ? text : "";
  box.text = FromAnsi(text);
  box.caption = FromAnsi(caption);
  box.flags = flags;
  box.owned = owner != nullptr;
  return MessageBoxes::Get().Record(std::move(box));
}

int WINAPI FakeMessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT flags) {
  Box box;
  box.text = text ? text : L"";
  box.caption = caption ? caption : L"";
  box.flags = flags;
  box.owned = owner != nullptr;
  return MessageBoxes::Get().Record(std::move(box));
}

}  // namespace

MessageBoxes& MessageBoxes::Get() {
  // Never destroyed: the plug-in still frees and closes through the hooks
  // when it is unloaded, after the program's own statics are gone.
  static MessageBoxes& instance = *new MessageBoxes;
  return instance;
}

void MessageBoxes::Install(HMODULE plugin) {
  HookImport(plugin, "user32.dll", "MessageBoxA", reinterpret_cast<void*>(&FakeMessageBoxA));
  HookImport(plugin, "user32.dll", "MessageBoxW", reinterpret_cast<void*>(&FakeMessageBoxW));
}

void MessageBoxes::Reset() {
  m_shown.clear();
  m_answers.clear();
  m_responder = nullptr;
}

int MessageBoxes::Record(Box box) {
  m_shown.push_back(box);
  // A responder may act while the box is open, and a further box then lands in
  // m_shown: it gets a copy of its own.
  if (m_responder) return m_responder(box);
  if (m_answers.empty()) return IDOK;
  const int answer = m_answers.front();
  m_answers.pop_front();
  return answer;
}

}  // namespace testing_support
