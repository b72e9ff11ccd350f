/*
 * Records each message box the plug-in opens, then shows the real one and passes its answer back.
 * Begin files the box before it opens and End adds the result under the same index.
 */
#include "testing/box_watch.h"

#include "testing/import_hook.h"
#include "testing/message_boxes.h"

namespace testing_support {
namespace {

int WINAPI WatchMessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT flags) {
  WatchedBox box;
  box.ansi = true;
  box.text = FromAnsi(text);
  box.caption = FromAnsi(caption);
  box.flags = flags;
  box.owned = owner != nullptr;
  const size_t index = MessageBoxWatch::Get().Begin(std::move(box));
  // MessageBoxA runs a message loop, so other code can run before it returns; the index ties the
  // result to this box.
  const int result = MessageBoxA(owner, text, caption, flags);
  MessageBoxWatch::Get().End(index, result);
  return result;
}

int WINAPI WatchMessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT flags) {
  WatchedBox box;
  // Null is recorded as an empty string, but the real box still receives the caller's own
  // pointers.
  box.text = text ? text : L"";
  box.caption = caption ? caption : L"";
  box.flags = flags;
  box.owned = owner != nullptr;
  const size_t index = MessageBoxWatch::Get().Begin(std::move(box));
  const int result = MessageBoxW(owner, text, caption, flags);
  MessageBoxWatch::Get().End(index, result);
  return result;
}

}  // namespace

MessageBoxWatch& MessageBoxWatch::Get() {
  static MessageBoxWatch instance;
  return instance;
}

void MessageBoxWatch::Install(HMODULE plugin) {
  HookImport(plugin, "user32.dll", "MessageBoxA", reinterpret_cast<void*>(&WatchMessageBoxA));
  HookImport(plugin, "user32.dll", "MessageBoxW", reinterpret_cast<void*>(&WatchMessageBoxW));
}

}  // namespace testing_support
